package dravik;

/** A method was called on a closed object (whose native memory is gone). */
public class ClosedException extends DravikException {
    private static final long serialVersionUID = 1L;

    public ClosedException(String message) {
        super(message);
    }
}
