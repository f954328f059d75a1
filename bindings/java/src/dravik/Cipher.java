package dravik;

import dravik.jna.ClientLibrary;
import java.nio.ByteBuffer;
import java.util.Arrays;

/**
 * AES (Rijndael) packet cipher for one key: PKCS#7 padding to whole blocks, ECB, one packet
 * per call (dravikclient/crypt.h). With 128-bit blocks the packets are those of the JDK's
 * {@code AES/ECB/PKCS5Padding}. One native handle per direction, both keyed at construction.
 */
public final class Cipher extends NativeResource {
    public static final int MAX_PACKET_BYTES = 4096;

    private static final class Handles extends State {
        private final long encrypt;
        private final long decrypt;

        Handles(long encrypt, long decrypt) {
            super(new Object());
            this.encrypt = encrypt;
            this.decrypt = decrypt;
        }

        @Override
        void release() {
            ClientLibrary lib = Native.client();
            lib.crypt_aes_destroy(encrypt); // wipes the key schedule
            lib.crypt_aes_destroy(decrypt);
        }
    }

    private final Handles handles;
    private final int blockBytes;

    /** A cipher with a 16-, 24- or 32-byte key and 128-bit blocks. */
    public Cipher(byte[] key) {
        this(key, 128);
    }

    /** A cipher with a 16-, 24- or 32-byte key and 128-, 192- or 256-bit blocks. */
    public Cipher(byte[] key, int blockBits) {
        this(create(key, blockBits), blockBits / 8);
    }

    private Cipher(Handles handles, int blockBytes) {
        super(handles, "cipher");
        this.handles = handles;
        this.blockBytes = blockBytes;
    }

    private static Handles create(byte[] key, int blockBits) {
        if (key.length != 16 && key.length != 24 && key.length != 32)
            throw new IllegalArgumentException("key must be 16, 24 or 32 bytes (got " + key.length + ")");
        if (blockBits != 128 && blockBits != 192 && blockBits != 256)
            throw new IllegalArgumentException("blockBits must be 128, 192 or 256");
        ClientLibrary lib = Native.client();
        long enc = lib.crypt_aes_create(key.length * 8, blockBits);
        if (enc == 0) throw new OutOfMemoryError("crypt_aes_create failed");
        long dec = lib.crypt_aes_create(key.length * 8, blockBits);
        if (dec == 0) {
            lib.crypt_aes_destroy(enc);
            throw new OutOfMemoryError("crypt_aes_create failed");
        }
        lib.crypt_aes_setEncryptKey(enc, ByteBuffer.wrap(key));
        lib.crypt_aes_setDecryptKey(dec, ByteBuffer.wrap(key));
        return new Handles(enc, dec);
    }

    /** Bytes of the packet for a plaintext of n bytes: B * (n / B + 1); IllegalArgumentException past an int. */
    public int ciphertextLength(int n) {
        return CInt.narrow((long) blockBytes * (n / blockBytes + 1), "ciphertext length for " + n + " bytes");
    }

    /** Longest plaintext whose padded length fits a 4096-byte packet. */
    public int maxPlaintext() {
        return (MAX_PACKET_BYTES / blockBytes) * blockBytes - 1;
    }

    /** The padded, enciphered packet. CipherException when the library refuses (-1). */
    public byte[] encrypt(byte[] plaintext) {
        int n = plaintext.length;
        if (n > maxPlaintext())
            throw new IllegalArgumentException("plaintext of " + n + " bytes exceeds the packet limit of " + maxPlaintext());
        byte[] out = new byte[ciphertextLength(n)];
        int status;
        synchronized (lock()) {
            check();
            status = Native.client().crypt_aes_encrypt(handles.encrypt, ByteBuffer.wrap(plaintext), ByteBuffer.wrap(out), n);
        }
        if (status != 0) throw new CipherException("the cipher refused to encrypt (" + status + ")");
        return out;
    }

    /**
     * The plaintext of a packet; CipherException when it is rejected. The library returns 0
     * for a rejected packet and for an empty plaintext alike; for a one-block packet X the
     * binding asks again with X X, whose result is one block exactly when X holds an empty
     * plaintext. Only the last pad byte is checked; ECB with padding authenticates nothing.
     */
    public byte[] decrypt(byte[] packet) {
        int n = packet.length;
        if (n == 0 || n % blockBytes != 0 || n > MAX_PACKET_BYTES)
            throw new CipherException("a packet is a positive multiple of " + blockBytes + " bytes up to "
                    + MAX_PACKET_BYTES + " (got " + n + ")");
        byte[] out = new byte[Math.max(n, 2 * blockBytes)];
        int got;
        synchronized (lock()) {
            check();
            ClientLibrary lib = Native.client();
            got = lib.crypt_aes_decrypt(handles.decrypt, ByteBuffer.wrap(packet), ByteBuffer.wrap(out), n);
            if (got == 0 && n == blockBytes) {
                byte[] twice = new byte[2 * n];
                System.arraycopy(packet, 0, twice, 0, n);
                System.arraycopy(packet, 0, twice, n, n);
                int again = lib.crypt_aes_decrypt(handles.decrypt, ByteBuffer.wrap(twice), ByteBuffer.wrap(out), 2 * n);
                Arrays.fill(out, (byte) 0);
                if (again == n) return new byte[0];
            }
        }
        if (got <= 0 || got > n) throw new CipherException("packet rejected (bad padding)");
        return Arrays.copyOf(out, got);
    }
}
