package dravik;

/** A process-wide native instance is already owned by another object. */
public class BusyException extends DravikException {
    private static final long serialVersionUID = 1L;

    public BusyException(String message) {
        super(message);
    }
}
