// Every message of the registry and the streams, each from a fault injected
// at its step (or from the call's own condition), with the result and the
// state the failure leaves behind; and the faults of the critical regions,
// which skip the FIFO operation they fail and print nothing.
#include <functional>
#include <thread>

#include "sound_support.h"

namespace {

using namespace sound_test;

// How far the library is brought before the call under test.
enum class Stage {
    Declared,  // simulated devices only: no sound_init yet
    Enumerated,
    RecordOpen,
    RecordSetUp,
    RecordRunning,
    PlaybackOpen,
    PlaybackSetUp,
    BothRunning
};

struct Fault {
    const char *call;  // nullptr: nothing injected
    // The property whose access fails, or 0 for calls that work on no property.
    uint32_t property;
    // How many matching calls succeed before one fails. With 1 the second match fails, which is
    // how a case reaches the later of two equal calls.
    uint32_t skip;
};

struct MessageCase {
    // Becomes the test's name once its spaces are replaced, so it has to be unique in the table.
    const char *name;
    Stage stage;
    Fault fault;
    std::function<int()> call;
    // The complete output of the call, so a case also fails on any additional text.
    const char *expected;
    int result;
    std::function<void()> after;  // checks of the state left behind (may be empty)
};

// The registry reads this property in two steps, first its size and then its data, and each step
// has its own message and its own case below.
constexpr uint32_t kSlay = PLAT_DEVICE_PROPERTY_STREAM_CONFIGURATION;
constexpr uint32_t kName = PLAT_DEVICE_PROPERTY_NAME_STRING;
constexpr uint32_t kUid = PLAT_DEVICE_PROPERTY_UID;
constexpr uint32_t kFrameSize = PLAT_DEVICE_PROPERTY_BUFFER_FRAME_SIZE;

// Turns the result into 1 or 0 for the table. The caller owns the returned record, so the UID
// reference in it is released before the record itself is freed.
int device_info_is_made(PlatDeviceId id, uint8_t isInput) {
    DeviceInfo *info = sound_getDeviceInfo(id, isInput);
    if (!info) return 0;
    plat_release(info->uidRef);
    free(info);
    return 1;
}

// The unit is still open: set-up gets past its first step.
void expect_record_unit_open() {
    // The set-up serves as a probe: it prints this error only when there is no unit, so any other
    // output, success included, means that the unit exists.
    EXPECT_NE(output_of([] { sound_setupRecordDevice(8000, 16, 1); }),
              "Audio error: Device not initialized yet!\n");
}

void expect_no_record_unit() {
    EXPECT_EQ(output_of([] { sound_setupRecordDevice(8000, 16, 1); }),
              "Audio error: Device not initialized yet!\n");
}

// A record unit opened by a failed open has no active device: the frame
// size request has no device to go to.
void expect_record_unit_without_device() {
    EXPECT_EQ(output_of([] { sound_setupRecordDevice(8000, 16, 1); }),
              "Audio error: Could not set framesize for recording\n");
}

// The same holds for playback: the unit was opened, but the failed open did not make the device
// the active one.
void expect_playback_unit_without_device() {
    EXPECT_EQ(output_of([] { sound_setupPlaybackDevice(8000, 16, 1); }),
              "Audio error: Could not set framesize for playback\n");
}

void expect_nothing_captured() { EXPECT_EQ(sound_getRecordBufferlen(), 0); }

void expect_skipped(int64_t count) { EXPECT_EQ(sound_getSkippedOperations(), count); }

// Without FIFOs every data call returns 0; a later sound_init makes what is missing.
void expect_no_fifos_until_init_again() {
    int16_t sample = 7;
    EXPECT_EQ(sound_inputData(&sample, 1), 0);
    // The caller's buffer is cleared even though there is nothing to read from, so the 7 must be
    // gone.
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(sound_outputData(&sample, 1), 0);
    EXPECT_EQ(sound_getRecordBufferlen(), 0);
    EXPECT_EQ(sound_getPlayBufferlen(), 0);
    // A call that finds no FIFO is not a skipped operation; those are counted only where a region
    // could not be entered.
    expect_skipped(0);
    // The injected fault is cleared by now, so this init succeeds, and its silence shows that.
    EXPECT_EQ(output_of([] { sound_init(); }), "");
    EXPECT_EQ(sound_outputData(&sample, 1), 1);
    EXPECT_EQ(sound_getPlayBufferlen(), 1);
}

// A failed exit left no hold behind: another thread enters both regions.
void expect_regions_free() {
    Watchdog watchdog(std::chrono::seconds(60));
    int32_t captured = -1;
    // The check needs a second thread, as a thread that still held a region might get in again. If
    // a hold were left, the length calls would wait, join() would not return and the watchdog
    // would end the wait.
    std::thread other([&captured] {
        captured = sound_getRecordBufferlen();
        (void)sound_getPlayBufferlen();
    });
    other.join();
    // The one period that the case stepped before has been stored despite the failed exit.
    EXPECT_EQ(captured, 512);
    expect_skipped(0);
}

const int16_t kFour[4] = {1, 2, 3, 4};

// Each row gives the name, the stage to reach, the fault, the call, its whole output, its result
// and the checks afterwards. The fault is injected only after the stage is reached, so its skip
// count starts with the first matching call made by the row itself.
const MessageCase kCases[] = {
    // Device registry.
    {"config size",
     Stage::Enumerated,
     {"plat_device_get_property_info", kSlay, 0},
     [] { return device_info_is_made(kMic, 1); },
     "Audio error: Could not retrieve streaming format info length\n",
     0,
     nullptr},
    {"config fetch",
     Stage::Enumerated,
     {"plat_device_get_property", kSlay, 0},
     [] { return device_info_is_made(kMic, 1); },
     "Audio error: Could not retrieve streaming format info\n",
     0,
     nullptr},
    {"name",
     Stage::Enumerated,
     {"plat_device_get_property", kName, 0},
     [] { return device_info_is_made(kMic, 1); },
     "Audio error: Could not get device name\n",
     0,
     nullptr},
    {"uid",
     Stage::Enumerated,
     {"plat_device_get_property", kUid, 0},
     [] { return device_info_is_made(kMic, 1); },
     "Audio error: Could not get device UID\n",
     0,
     nullptr},
    {"record made",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return device_info_is_made(kMic, 1); },
     "Found device 'Mic' with UID 'uid-mic'\n",
     1,
     nullptr},
    {"no channels",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return device_info_is_made(kMic, 0); },
     "",
     0,
     nullptr},

    // Opening the capture stream.
    {"record not found",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord("uid-nope"); },
     "Audio error: Device 'uid-nope' not found\n",
     0,
     expect_no_record_unit},
    {"record display name",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord("Mic"); },
     "Audio error: Device 'Mic' not found\n",
     0,
     expect_no_record_unit},
    {"record uid case",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord("UID-MIC"); },
     "Audio error: Device 'UID-MIC' not found\n",
     0,
     expect_no_record_unit},
    {"record playback-only uid",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord("uid-speaker"); },
     "Audio error: Device 'uid-speaker' not found\n",
     0,
     expect_no_record_unit},
    {"record component",
     Stage::Enumerated,
     {"plat_find_next_component", 0, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not find component\n",
     0,
     expect_no_record_unit},
    {"record open",
     Stage::Enumerated,
     {"plat_open_component", 0, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not open component\n",
     0,
     expect_no_record_unit},
    {"record initialize",
     Stage::Enumerated,
     {"plat_unit_initialize", 0, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not initialize audio unit\n",
     0,
     expect_record_unit_without_device},
    {"record enable input",
     Stage::Enumerated,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_ENABLE_IO, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not set enableIO property\n",
     0,
     expect_record_unit_without_device},
    {"record disable output",
     Stage::Enumerated,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_ENABLE_IO, 1},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not set enableIO property\n",
     0,
     expect_record_unit_without_device},
    {"record device",
     Stage::Enumerated,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_CURRENT_DEVICE, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Audio error: Could not set device for output\n",
     0,
     expect_record_unit_without_device},
    {"record null uid",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord(nullptr); },
     "Audio error: Device '(null)' not found\n",
     0,
     expect_no_record_unit},
    {"record ready",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initRecord("uid-mic"); },
     "Input device 'uid-mic' ready\n",
     1,
     expect_record_unit_open},
    // A failed re-open keeps the earlier unit and the earlier active device.
    {"record reopen fails",
     Stage::RecordOpen,
     {"plat_unit_initialize", 0, 0},
     [] { return sound_initRecord("uid-headset"); },
     "Audio error: Could not initialize audio unit\n",
     0,
     [] { EXPECT_EQ(output_of([] { sound_setupRecordDevice(8000, 16, 1); }), "Input device setup\n"); }},

    // Opening the playback stream: every visited UID is printed first.
    {"playback not found",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initPlayback("uid-nope"); },
     "uid-headset\nuid-speaker\nAudio error: Device 'uid-nope' not found\n",
     0,
     nullptr},
    {"playback null uid",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initPlayback(nullptr); },
     "uid-headset\nuid-speaker\nAudio error: Device '(null)' not found\n",
     0,
     [] {
         // The null UID matched no device, so no unit was opened and the set-up ends at its first
         // step.
         EXPECT_EQ(output_of([] { sound_setupPlaybackDevice(8000, 16, 1); }),
                   "Audio error: Device not initialized yet!\n");
     }},
    {"playback component",
     Stage::Enumerated,
     {"plat_find_next_component", 0, 0},
     [] { return sound_initPlayback("uid-headset"); },
     "uid-headset\nAudio error: Could not find component\n",
     0,
     nullptr},
    {"playback open",
     Stage::Enumerated,
     {"plat_open_component", 0, 0},
     [] { return sound_initPlayback("uid-headset"); },
     "uid-headset\nAudio error: Could not open component\n",
     0,
     nullptr},
    {"playback initialize",
     Stage::Enumerated,
     {"plat_unit_initialize", 0, 0},
     [] { return sound_initPlayback("uid-speaker"); },
     "uid-headset\nuid-speaker\nAudio error: Could not initialize audio unit\n",
     0,
     expect_playback_unit_without_device},
    {"playback device",
     Stage::Enumerated,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_CURRENT_DEVICE, 0},
     [] { return sound_initPlayback("uid-speaker"); },
     "uid-headset\nuid-speaker\nAudio error: Could not set device for audio unit\n",
     0,
     expect_playback_unit_without_device},
    {"playback ready",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_initPlayback("uid-speaker"); },
     "uid-headset\nuid-speaker\nOutput device 'uid-speaker' ready\n",
     1,
     nullptr},

    // Setting up the capture stream.
    {"record setup without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Device not initialized yet!\n",
     0,
     nullptr},
    {"record get format",
     Stage::RecordOpen,
     {"plat_unit_get_property", PLAT_UNIT_PROPERTY_STREAM_FORMAT, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Could not get streaming format for recording\n",
     0,
     nullptr},
    {"record set format",
     Stage::RecordOpen,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_STREAM_FORMAT, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Could not set streaming format for recording\n",
     0,
     nullptr},
    {"record callback",
     Stage::RecordOpen,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_SET_INPUT_CALLBACK, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Could not set callback for recording\n",
     0,
     nullptr},
    {"record framesize",
     Stage::RecordOpen,
     {"plat_device_set_property", kFrameSize, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Could not set framesize for recording\n",
     0,
     nullptr},
    // The capture buffer changes only inside the capture region.
    {"record setup without region",
     Stage::RecordOpen,
     {"plat_region_enter", 0, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Audio error: Could not install the capture buffer\n",
     0,
     [] { EXPECT_EQ(output_of([] { sound_setupRecordDevice(8000, 16, 1); }), "Input device setup\n"); }},
    {"record setup",
     Stage::RecordOpen,
     {nullptr, 0, 0},
     [] { return sound_setupRecordDevice(8000, 16, 1); },
     "Input device setup\n",
     1,
     nullptr},

    // Setting up the playback stream.
    {"playback setup without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_setupPlaybackDevice(8000, 16, 1); },
     "Audio error: Device not initialized yet!\n",
     0,
     nullptr},
    {"playback get format",
     Stage::PlaybackOpen,
     {"plat_unit_get_property", PLAT_UNIT_PROPERTY_STREAM_FORMAT, 0},
     [] { return sound_setupPlaybackDevice(8000, 16, 1); },
     "Audio error: Could not retrieve streaming format for playback\n",
     0,
     nullptr},
    {"playback set format",
     Stage::PlaybackOpen,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_STREAM_FORMAT, 0},
     [] { return sound_setupPlaybackDevice(8000, 16, 1); },
     "Audio error: Could not set streaming format for playback\n",
     0,
     nullptr},
    // No line break: the next output continues on the same line.
    {"playback callback",
     Stage::PlaybackOpen,
     {"plat_unit_set_property", PLAT_UNIT_PROPERTY_SET_RENDER_CALLBACK, 0},
     [] {
         // The result is kept before the exit, whose own line then shows that it follows directly
         // on the error text. The expected string therefore holds a slash and an n in the middle,
         // not a line break.
         int result = sound_setupPlaybackDevice(8000, 16, 1);
         sound_exitPlayback();
         return result;
     },
     "Audio error: Could not set render callback for playback/nPlayback stopped\n",
     0,
     nullptr},
    {"playback framesize",
     Stage::PlaybackOpen,
     {"plat_device_set_property", kFrameSize, 0},
     [] { return sound_setupPlaybackDevice(8000, 16, 1); },
     "Audio error: Could not set framesize for playback\n",
     0,
     nullptr},
    {"playback setup",
     Stage::PlaybackOpen,
     {nullptr, 0, 0},
     [] { return sound_setupPlaybackDevice(8000, 16, 1); },
     "Output device setup\n",
     1,
     nullptr},

    // Starting and stopping.
    {"record without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_record(); },
     "Audio error: Could not start recording\n",
     0,
     nullptr},
    {"record start",
     Stage::RecordSetUp,
     {"plat_output_unit_start", 0, 0},
     [] { return sound_record(); },
     "Audio error: Could not start recording\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED); }},
    // Opened but never set up: no callback to run.
    {"record before setup",
     Stage::RecordOpen,
     {nullptr, 0, 0},
     [] { return sound_record(); },
     "Audio error: Could not start recording\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED); }},
    {"recording",
     Stage::RecordSetUp,
     {nullptr, 0, 0},
     [] { return sound_record(); },
     "Recording\n",
     1,
     [] { EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK); }},
    {"play without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return sound_play(); },
     "Audio error: Could not start playback\n",
     0,
     nullptr},
    {"play start",
     Stage::PlaybackSetUp,
     {"plat_output_unit_start", 0, 0},
     [] { return sound_play(); },
     "Audio error: Could not start playback\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_ERR_NOT_SUPPORTED); }},
    {"play before setup",
     Stage::PlaybackOpen,
     {nullptr, 0, 0},
     [] { return sound_play(); },
     "Audio error: Could not start playback\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_ERR_NOT_SUPPORTED); }},
    {"playing",
     Stage::PlaybackSetUp,
     {nullptr, 0, 0},
     [] { return sound_play(); },
     "Playing\n",
     1,
     [] { EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_OK); }},
    {"exit record without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] {
         // The exit gives no result, so the row returns a fixed 0 and is judged by its text:
         // without a unit nothing is printed.
         sound_exitRecord();
         return 0;
     },
     "",
     0,
     nullptr},
    {"exit record stop fails",
     Stage::RecordRunning,
     {"plat_output_unit_stop", 0, 0},
     [] {
         // A failed stop is reported, but the exit goes on to its last message and gives up the
         // capture buffer all the same.
         sound_exitRecord();
         return 0;
     },
     "Audio error: Could not stop recording\nRecording stopped\n",
     0,
     [] {
         // The unit still runs, but its callback no longer has a buffer to use.
         EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
         // The step succeeded because the unit still runs, yet nothing may reach the FIFO, as the
         // callback has no buffer to render into.
         expect_nothing_captured();
     }},
    // After a successful stop no callback runs: the buffer goes without the region.
    {"exit record without region",
     Stage::RecordRunning,
     {"plat_region_enter", 0, 0},
     [] {
         // The fault would hit the first attempt to enter a region. The expected text has no
         // error, because after a successful stop the exit does not depend on the region.
         sound_exitRecord();
         return 0;
     },
     "Recording stopped\n",
     0,
     [] {
         // The unit keeps its callback, so it can be started again without a new set-up. The
         // buffer is gone, however, and the period below stores nothing.
         EXPECT_EQ(output_of([] { sound_record(); }), "Recording\n");
         EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
         expect_nothing_captured();
     }},
    {"exit record twice",
     Stage::RecordRunning,
     {nullptr, 0, 0},
     [] {
         // The second exit finds a unit that is open but already stopped. It is no error and
         // prints the same line again.
         sound_exitRecord();
         sound_exitRecord();
         return 0;
     },
     "Recording stopped\nRecording stopped\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED); }},
    {"exit playback without unit",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] {
         sound_exitPlayback();
         return 0;
     },
     "",
     0,
     nullptr},
    {"exit playback stop fails",
     Stage::BothRunning,
     {"plat_output_unit_stop", 0, 0},
     [] {
         // Both streams run, and the fault hits the first stop, which is the one for playback. The
         // final message is printed even so.
         sound_exitPlayback();
         return 0;
     },
     "Audio error: Could not stop playback\nPlayback stopped\n",
     0,
     nullptr},
    {"exit playback",
     Stage::BothRunning,
     {nullptr, 0, 0},
     [] {
         sound_exitPlayback();
         return 0;
     },
     "Playback stopped\n",
     0,
     [] { EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_ERR_NOT_SUPPORTED); }},

    // Callbacks.
    {"render fails",
     Stage::RecordRunning,
     {"plat_unit_render", 0, 0},
     [] { return static_cast<int>(dravik_sim_step(kMic, 1, 512)); },
     "Audio error: AudioUnitRender failed. 512 - -50 - paramErr - error in user parameter list\n",
     PLAT_ERR_PARAM,
     expect_nothing_captured},
    {"render too many frames",
     Stage::RecordRunning,
     {nullptr, 0, 0},
     [] { return static_cast<int>(dravik_sim_step(kMic, 1, 600)); },
     "Audio error: AudioUnitRender failed. 600 - 1718775073 - tooManyFrames - the frame count exceeds the "
     "period or "
     "the buffer\n",
     PLAT_ERR_TOO_MANY_FRAMES,
     expect_nothing_captured},

    // Library start without both regions: an error, and no FIFOs.
    {"first region",
     Stage::Declared,
     {"plat_region_create", 0, 0},
     [] {
         // sound_init() reports the failure only in its text, so the data call after it supplies
         // the result: without FIFOs it takes nothing and returns 0.
         sound_init();
         return sound_outputData(kFour, 4);
     },
     "Audio error: Could not create the critical regions\n",
     0,
     expect_no_fifos_until_init_again},
    {"second region",
     Stage::Declared,
     {"plat_region_create", 0, 1},
     [] {
         // With a skip of 1 the first region is made and the second fails. One region alone is not
         // enough, so the outcome has to be the same as with neither.
         sound_init();
         return sound_outputData(kFour, 4);
     },
     "Audio error: Could not create the critical regions\n",
     0,
     expect_no_fifos_until_init_again},

    // A FIFO operation whose region cannot be entered is skipped and counted.
    {"capture period without region",
     Stage::RecordRunning,
     {"plat_region_enter", 0, 0},
     [] { return static_cast<int>(dravik_sim_step(kMic, 1, 512)); },
     "",
     PLAT_OK,
     [] {
         // The period is lost, not kept for later: the step still reports success, the FIFO stays
         // empty and the skip is counted once.
         expect_nothing_captured();
         expect_skipped(1);
     }},
    {"playback period without region",
     Stage::BothRunning,
     {"plat_region_enter", 0, 1},  // the data call enters, the callback does not
     [] {
         // This call uses up the one entry that the fault lets through, so the four samples are
         // queued and the step below meets the failure.
         EXPECT_EQ(sound_outputData(kFour, 4), 1);
         return static_cast<int>(dravik_sim_step(kHeadset, 0, 512));
     },
     "",
     PLAT_OK,
     [] {
         // A callback that cannot reach the FIFO plays a period of silence. The four samples were
         // not touched and are still waiting.
         EXPECT_EQ(read_played(kHeadset), std::vector<int16_t>(512, 0));
         EXPECT_EQ(sound_getPlayBufferlen(), 4);
         expect_skipped(1);
     }},
    {"input data without region",
     Stage::RecordRunning,
     {"plat_region_enter", 0, 1},
     [] {
         // The callback's entry is the first and succeeds, which leaves the failing second one to
         // the data call.
         EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
         int16_t samples[4] = {5, 5, 5, 5};
         const int result = sound_inputData(samples, 4);
         // The 5s show that the buffer is overwritten with silence even when the operation is
         // skipped, so the caller is not left with its old contents.
         EXPECT_EQ(std::vector<int16_t>(samples, samples + 4), std::vector<int16_t>(4, 0));
         return result;
     },
     "",
     0,
     [] {
         // The skipped read took nothing out, so the whole period is still there now that the
         // fault is cleared.
         EXPECT_EQ(sound_getRecordBufferlen(), 512);
         expect_skipped(1);
     }},
    {"output data without region",
     Stage::PlaybackSetUp,
     {"plat_region_enter", 0, 0},
     [] { return sound_outputData(kFour, 4); },
     "",
     0,
     [] {
         // The samples of a skipped write are not kept anywhere, so the FIFO is still empty.
         EXPECT_EQ(sound_getPlayBufferlen(), 0);
         expect_skipped(1);
     }},
    {"record length without region",
     Stage::RecordRunning,
     {"plat_region_enter", 0, 1},
     [] {
         // The period is stored with the first entry, and the length call then fails on the
         // second. It returns 0 although 512 samples are waiting.
         EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
         return sound_getRecordBufferlen();
     },
     "",
     0,
     [] {
         // The same call gives the true length once the region can be entered again, so the 0
         // before came from the skip and not from lost samples.
         EXPECT_EQ(sound_getRecordBufferlen(), 512);
         expect_skipped(1);
     }},
    {"play length without region",
     Stage::PlaybackSetUp,
     {"plat_region_enter", 0, 1},
     [] {
         // The data call takes the first entry, so the four samples are in the FIFO when the
         // length call fails.
         EXPECT_EQ(sound_outputData(kFour, 4), 1);
         return sound_getPlayBufferlen();
     },
     "",
     0,
     [] {
         // Reading the length again succeeds and adds nothing to the count, which stays at the one
         // skipped call.
         EXPECT_EQ(sound_getPlayBufferlen(), 4);
         expect_skipped(1);
     }},

    // A failed exit is reported by the platform but leaves no hold behind.
    {"capture period exit fails",
     Stage::BothRunning,
     {"plat_region_exit", 0, 0},
     [] { return static_cast<int>(dravik_sim_step(kMic, 1, 512)); },
     "",
     PLAT_OK,
     expect_regions_free},
    {"data call exit fails",
     Stage::BothRunning,
     {"plat_region_exit", 0, 1},
     [] {
         // The callback leaves its region normally and uses up the skip, so the failing exit is
         // the data call's. The samples were stored by then, which is why that call still returns
         // 1.
         EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_OK);
         return sound_outputData(kFour, 4);
     },
     "",
     1,
     expect_regions_free},

    {"converter",
     Stage::Enumerated,
     {nullptr, 0, 0},
     [] { return AudioConverterProc(nullptr, 7, nullptr); },
     "Convert: 7\n",
     0,
     nullptr},
};

// Shows the row's name in failure messages, in place of the raw bytes of a struct with two
// functions in it.
void PrintTo(const MessageCase &c, std::ostream *os) { *os << c.name; }

class SoundMessages : public SoundTest, public ::testing::WithParamInterface<MessageCase> {
   protected:
    // Brings the library to the stage with no fault in place. The text printed on the way is
    // captured here and shown only if a step fails, so it does not mix with the output that the
    // test compares.
    void prepare(Stage stage) {
        // Stops short of sound_init(), so that the regions are created inside the call under test,
        // where the fault can reach them.
        if (stage == Stage::Declared) {
            declare_devices();
            return;
        }
        start_library();
        std::string text = output_of([stage] {
            const bool record = stage == Stage::RecordOpen || stage == Stage::RecordSetUp ||
                                stage == Stage::RecordRunning || stage == Stage::BothRunning;
            const bool playback =
                stage == Stage::PlaybackOpen || stage == Stage::PlaybackSetUp || stage == Stage::BothRunning;
            // Also true for Enumerated, which does no harm: that stage sets neither `record` nor
            // `playback`, so no stream is touched. A new stage has to be fitted into each of these
            // four conditions.
            const bool setUp = stage != Stage::RecordOpen && stage != Stage::PlaybackOpen;
            const bool running = stage == Stage::RecordRunning || stage == Stage::BothRunning;
            if (record) {
                ASSERT_EQ(sound_initRecord("uid-mic"), 1);
                if (setUp) {
                    ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
                }
                if (running) {
                    ASSERT_EQ(sound_record(), 1);
                }
            }
            if (playback) {
                ASSERT_EQ(sound_initPlayback("uid-headset"), 1);
                if (setUp) {
                    ASSERT_EQ(sound_setupPlaybackDevice(8000, 16, 1), 1);
                }
                if (running) {
                    ASSERT_EQ(sound_play(), 1);
                }
            }
        });
        // The assertions in the lambda end only the lambda, so a failed step is noticed here, with
        // the library's output as the explanation.
        ASSERT_FALSE(HasFailure()) << text;
    }
};

TEST_P(SoundMessages, PrintsItsTextAndLeavesState) {
    const MessageCase &c = GetParam();
    prepare(c.stage);
    // Every fault returns the same error, which is the -50 in the render message. Rows without a
    // fault have a null call and rely on the call's own condition.
    if (c.fault.call) inject(c.fault.call, c.fault.property, PLAT_ERR_PARAM, c.fault.skip);
    // None of the rows expects -1, so a result that was not set cannot pass for a correct one.
    int result = -1;
    const std::string text = output_of([&] { result = c.call(); });
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(result, c.result);
    // The checks of the state left behind call the library again and need a platform that works,
    // so the fault must not reach them.
    dravik_sim_clear_faults();
    // Rows without such checks hold an empty function, and calling that would throw.
    if (c.after) c.after();
}

INSTANTIATE_TEST_SUITE_P(AllMessages, SoundMessages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MessageCase> &info) {
                             std::string name = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "record setup without unit" becomes record_setup_without_unit. Two
                             // names that differ only in other characters would collide.
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
