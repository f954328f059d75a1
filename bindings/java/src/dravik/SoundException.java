package dravik;

/** A call of the sound library reported failure (its reason is on standard output). */
public class SoundException extends DravikException {
    private static final long serialVersionUID = 1L;

    public SoundException(String message) {
        super(message);
    }
}
