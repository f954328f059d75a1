package dravik.jna;

import com.sun.jna.Structure;

/** dravikplatform/types.h: PlatStreamFormat (40 bytes). */
@Structure.FieldOrder({"mSampleRate", "mFormatID", "mFormatFlags", "mBytesPerPacket", "mFramesPerPacket",
        "mBytesPerFrame", "mChannelsPerFrame", "mBitsPerChannel", "mReserved"})
public class PlatStreamFormat extends Structure {
    public double mSampleRate;
    public int mFormatID;
    public int mFormatFlags;
    public int mBytesPerPacket;
    public int mFramesPerPacket;
    public int mBytesPerFrame;
    public int mChannelsPerFrame;
    public int mBitsPerChannel;
    public int mReserved;
}
