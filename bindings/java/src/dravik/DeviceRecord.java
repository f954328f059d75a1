package dravik;

/** What sound_getDeviceInfo reports for one platform device and direction. */
public record DeviceRecord(int deviceId, String name, String uid) {}
