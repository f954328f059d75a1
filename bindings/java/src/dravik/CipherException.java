package dravik;

/** The cipher rejected a packet, or refused to encrypt. */
public class CipherException extends DravikException {
    private static final long serialVersionUID = 1L;

    public CipherException(String message) {
        super(message);
    }
}
