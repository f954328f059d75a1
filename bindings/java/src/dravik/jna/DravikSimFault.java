package dravik.jna;

import com.sun.jna.Structure;

/** dravikplatform/simulation.h: DravikSimFault. */
@Structure.FieldOrder({"call", "property", "status", "skip", "times"})
public class DravikSimFault extends Structure {
    public String call;
    public int property;
    public int status;
    public int skip;
    public int times;
}
