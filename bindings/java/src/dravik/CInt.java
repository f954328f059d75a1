package dravik;

/**
 * The one narrowing of Java {@code long}s to the 32-bit C ints of the libraries (counts,
 * lengths, sizes): a plain cast would keep the low 32 bits, so 2^32 + 4 samples would
 * become 4. Every narrowing in the wrappers goes through {@link #narrow}.
 */
final class CInt {
    private CInt() {}

    /** {@code value} as an int; IllegalArgumentException naming {@code what} when it lies outside the 32-bit range. */
    static int narrow(long value, String what) {
        if (value < Integer.MIN_VALUE || value > Integer.MAX_VALUE)
            throw new IllegalArgumentException(what + " = " + value + " is outside the range of a C int ("
                    + Integer.MIN_VALUE + " to " + Integer.MAX_VALUE + ")");
        return (int) value;
    }
}
