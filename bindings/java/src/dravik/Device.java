package dravik;

/** A device of the registry in one direction: display name and UID (streams open by UID). */
public record Device(String name, String uid) {}
