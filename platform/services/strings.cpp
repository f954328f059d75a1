// Strings and status texts.
#include "dravikplatform/strings.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "services/faults.h"
#include "services/string_record.h"

// The heap object behind a PlatStringRef. make_string creates it, the accessors check it with
// is_string before reading the text, and plat_release deletes it once the last reference is gone.
struct PlatStringRecord {
    static constexpr uint32_t kMagic = 0x53545231;  // "STR1"
    // Holds kMagic from construction on; is_string compares it before any other field is used.
    uint32_t magic = kMagic;
    // Mutable because a PlatStringRef points to a const record, yet plat_release still has to
    // lower the count through it.
    mutable std::atomic<int32_t> references{1};
    std::string text;  // UTF-8
};

namespace dravik::platform {

PlatStringRef make_string(const std::string &text) {
    try {
        auto *record = new PlatStringRecord;
        record->text = text;
        return record;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace dravik::platform

namespace {

using dravik::platform::Call;
using dravik::platform::injected_fault;

// Null gives false without a read. Any other pointer is dereferenced for the magic, so it must
// point to readable memory.
bool is_string(PlatStringRef string) { return string && string->magic == PlatStringRecord::kMagic; }

// UTF-8 continuation bytes have the form 10xxxxxx. 0xA9 masks to 0x80 and matches; the lead byte
// 0xC3 masks to 0xC0 and ASCII 0x41 to 0x40, so neither does.
bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

struct StatusText {
    PlatStatus status;
    const char *name;
    const char *comment;
};

// Both lookup functions hand out these literals directly, so callers may keep the pointers and
// must not free them.
const StatusText kStatusTexts[] = {
    {PLAT_OK, "noErr", "no error"},
    {PLAT_ERR_PARAM, "paramErr", "error in user parameter list"},
    {PLAT_ERR_UNKNOWN_PROPERTY, "unknownProperty", "the object does not have this property"},
    {PLAT_ERR_BAD_SIZE, "badPropertySize", "the data size does not fit the property"},
    {PLAT_ERR_BAD_DEVICE, "badDevice", "no such device, or the device lacks this direction"},
    {PLAT_ERR_BAD_UNIT, "badUnit", "not a live audio unit"},
    {PLAT_ERR_UNINITIALIZED, "unitUninitialized", "the unit has not been initialized"},
    {PLAT_ERR_NO_DEVICE_SET, "noDeviceSet", "the unit has no current device"},
    {PLAT_ERR_NOT_RENDERING, "cannotRenderNow", "render called outside a capture period"},
    {PLAT_ERR_TOO_MANY_FRAMES, "tooManyFrames", "the frame count exceeds the period or the buffer"},
    {PLAT_ERR_FORMAT, "formatNotSupported", "the stream format is not supported"},
    {PLAT_ERR_NOT_SUPPORTED, "notSupported", "the operation is not supported here"},
    {PLAT_ERR_NO_MEMORY, "outOfMemory", "not enough memory"},
    {PLAT_ERR_REGION, "regionNotHeld", "the calling thread does not hold the region"},
    {PLAT_ERR_TIMEOUT, "timeout", "the wait timed out"},
    {PLAT_ERR_BUSY, "busy", "not allowed while streams run"},
};

// Linear scan; null means the status has no row, and each caller then substitutes a fixed text.
const StatusText *find_status(PlatStatus status) {
    for (const StatusText &entry : kStatusTexts)
        if (entry.status == status) return &entry;
    return nullptr;
}

}  // namespace

extern "C" {

PlatBool plat_string_get_cstring(PlatStringRef string, char *buffer, int32_t bufferSize, uint32_t encoding) {
    if (injected_fault(Call::StringGetCString) != PLAT_OK) return 0;
    if (!is_string(string) || !buffer || bufferSize <= 0 || encoding != PLAT_ENCODING_UTF8) return 0;
    const size_t length = string->text.size();
    // All or nothing, with the terminator counted: a 5-byte text needs a bufferSize of 6. With 5
    // the call returns 0 and the buffer stays untouched.
    if (length + 1 > static_cast<size_t>(bufferSize)) return 0;
    memcpy(buffer, string->text.c_str(), length + 1);
    return 1;
}

int32_t plat_string_get_bytes(PlatStringRef string, uint32_t encoding, uint8_t *buffer, int32_t maxBytes,
                              int32_t *usedBytes) {
    // Cleared before the checks, so every failing return also reports zero bytes.
    if (usedBytes) *usedBytes = 0;
    if (injected_fault(Call::StringGetBytes) != PLAT_OK) return 0;
    if (!is_string(string) || !buffer || maxBytes <= 0 || encoding != PLAT_ENCODING_UTF8) return 0;
    const std::string &text = string->text;
    // For the bytes 61 C3 A9 and maxBytes 2, used starts at 2; text[2] is a continuation byte, so
    // used drops to 1 and the split character is left out whole. A text that fits entirely skips
    // the loop.
    size_t used = std::min(text.size(), static_cast<size_t>(maxBytes));
    // Cut before a character whose continuation bytes do not fit.
    while (used > 0 && used < text.size() && is_continuation(static_cast<uint8_t>(text[used]))) --used;
    memcpy(buffer, text.data(), used);
    int32_t characters = 0;
    // Each UTF-8 character has exactly one byte that is not a continuation, so counting those
    // counts characters. No terminator is written.
    for (size_t i = 0; i < used; ++i)
        if (!is_continuation(static_cast<uint8_t>(text[i]))) ++characters;
    if (usedBytes) *usedBytes = static_cast<int32_t>(used);
    return characters;
}

void plat_release(const void *reference) {
    auto string = static_cast<PlatStringRef>(reference);
    if (!is_string(string)) return;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes other threads' earlier uses of the record happen before the
    // delete.
    if (string->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete string;
}

const char *plat_status_error_string(PlatStatus status) {
    const StatusText *entry = find_status(status);
    return entry ? entry->name : "unknownStatus";
}

const char *plat_status_comment_string(PlatStatus status) {
    const StatusText *entry = find_status(status);
    return entry ? entry->comment : "no description for this status";
}

}  // extern "C"
