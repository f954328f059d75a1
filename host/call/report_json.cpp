// The call's report as JSON (dravik call --report-json FILE).
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "call/call.h"
#include "io/json_writer.h"

bool Call::write_report_json(const std::string &path, int exit_status, const std::string &failure,
                             std::string *error) const {
    JsonWriter w;
    w.begin_object();
    w.begin_object("call");
    w.field("seconds", watch_.seconds());
    w.field("frames", static_cast<int64_t>(watch_.frames()));
    w.field("device_rate", static_cast<int64_t>(s_.device_rate));
    w.field("network_rate", static_cast<int64_t>(s_.network_rate));
    w.field("exit_status", exit_status);
    w.field("failure", failure);
    w.field("signal", stopped_by_);
    w.field("no_peer_heard", no_peer_heard());
    w.field("late_frames", static_cast<int64_t>(late_frames_));
    w.end_object();
    w.begin_object("devices");
    w.field("capture", devices_.capture_uid());
    w.field("playback", devices_.playback_uid());
    w.field("provider", final_health_.provider);
    w.field("playback_underruns", static_cast<uint64_t>(final_health_.underflows));
    w.field("playback_underruns_after_first_second", static_cast<uint64_t>(final_health_.late_underflows));
    w.field("capture_overruns", static_cast<uint64_t>(final_health_.overflows));
    w.field("streams_failed", static_cast<uint64_t>(final_health_.failed));
    w.field("lost", outage_.active());
    w.end_object();
    w.field("echo_reduction_db", uplink_.echo_reduction_db());
    far_end_->report_json(w);
    w.end_object();
    FILE *file = fopen(path.c_str(), "w");
    if (!file) {
        *error = "cannot write the JSON report '" + path + "': " + strerror(errno);
        return false;
    }
    const bool written = fwrite(w.text().data(), 1, w.text().size(), file) == w.text().size();
    if (fclose(file) != 0 || !written) {
        *error = "cannot write the JSON report '" + path + "'";
        return false;
    }
    return true;
}
