package dravik;

/** Base of every error the bindings raise themselves. */
public class DravikException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public DravikException(String message) {
        super(message);
    }
}
