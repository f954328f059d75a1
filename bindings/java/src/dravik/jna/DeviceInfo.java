package dravik.jna;

import com.sun.jna.Pointer;
import com.sun.jna.Structure;

/** dravikmacaudio/sound.h: struct DeviceInfo (two 4096-byte text fields). */
@Structure.FieldOrder({"name", "uid", "deviceId", "uidRef", "nextDevice"})
public class DeviceInfo extends Structure {
    public static final int TEXT_FIELD_BYTES = 4096;
    public byte[] name = new byte[TEXT_FIELD_BYTES];
    public byte[] uid = new byte[TEXT_FIELD_BYTES];
    public int deviceId;
    public Pointer uidRef;
    public Pointer nextDevice;

    /** Byte offset of uidRef in the C record. */
    public static int fieldOffsetOfUidRef() {
        return new DeviceInfo().fieldOffset("uidRef");
    }

    public DeviceInfo() {}

    public DeviceInfo(Pointer p) {
        super(p);
        read();
    }
}
