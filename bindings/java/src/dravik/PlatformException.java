package dravik;

/** A platform call returned a failure status. */
public class PlatformException extends DravikException {
    private static final long serialVersionUID = 1L;

    public PlatformException(String message) {
        super(message);
    }
}
