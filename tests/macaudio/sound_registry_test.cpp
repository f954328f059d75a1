// Device registry and library start and end: list order, both-direction
// devices, silent skips, double enumeration, bounds, cleanup, long names,
// and the data calls without FIFOs.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sound_support.h"

namespace {

using namespace sound_test;

// Holds copies of both texts, so a result stays valid after the next lookup overwrites the static
// buffers it came from.
struct Entry {
    std::string name;
    std::string uid;
};

// Looks up one capture entry. Both buffers are filled with 'x' first, so a call that writes
// nothing comes back as kUntouched, which an empty string could not tell apart from an empty name.
Entry record_entry(int32_t index) {
    static char name[4096], uid[4096];
    memset(name, 'x', sizeof name);
    memset(uid, 'x', sizeof uid);
    // Terminates the fill itself: if the call writes nothing, building the strings would otherwise
    // read past the arrays.
    name[4095] = uid[4095] = '\0';
    sound_getRecordDeviceName(name, uid, index);
    return {name, uid};
}

// Works as record_entry does, on the playback list and with static buffers of its own.
Entry playback_entry(int32_t index) {
    static char name[4096], uid[4096];
    memset(name, 'x', sizeof name);
    memset(uid, 'x', sizeof uid);
    name[4095] = uid[4095] = '\0';
    sound_getPlaybackDeviceName(name, uid, index);
    return {name, uid};
}

// 4095 is the buffer size in both lookup helpers less the closing NUL; change the three together.
const std::string kUntouched(4095, 'x');

class Registry : public SoundTest {};

TEST_F(Registry, NoDevicesListsNothing) {
    // Without simulated devices the machine's own are listed: an empty ALSA
    // configuration leaves none.
    const char *empty_config = "/dev/null";
    // Set before sound_init, so that it is in place when ALSA reads its configuration; the 1
    // replaces a value already in the environment.
    setenv("ALSA_CONFIG_PATH", empty_config, 1);
    EXPECT_EQ(output_of([] {
                  sound_init();
                  sound_enumerateDevices();
              }),
              "");
    EXPECT_EQ(sound_getRecordDeviceCount(), 0);
    EXPECT_EQ(sound_getPlaybackDeviceCount(), 0);
    EXPECT_EQ(record_entry(0).name, kUntouched);
    EXPECT_EQ(playback_entry(0).uid, kUntouched);
}

TEST_F(Registry, ListsNewestFirstWithCaptureRecordBeforePlayback) {
    declare_devices();
    const std::string text = output_of([] {
        sound_init();
        sound_enumerateDevices();
    });
    // The text follows the order of discovery, while the indexes below run the other way: Mic is
    // found first and ends at record index 1. Headset has both directions, so it gets a line and
    // an entry for each.
    EXPECT_EQ(text,
              "Found device 'Mic' with UID 'uid-mic'\n"
              "Found device 'Speaker' with UID 'uid-speaker'\n"
              "Found device 'Headset' with UID 'uid-headset'\n"
              "Found device 'Headset' with UID 'uid-headset'\n");
    ASSERT_EQ(sound_getRecordDeviceCount(), 2);
    ASSERT_EQ(sound_getPlaybackDeviceCount(), 2);
    EXPECT_EQ(record_entry(0).uid, "uid-headset");
    EXPECT_EQ(record_entry(1).name, "Mic");
    EXPECT_EQ(record_entry(1).uid, "uid-mic");
    EXPECT_EQ(playback_entry(0).name, "Headset");
    EXPECT_EQ(playback_entry(1).uid, "uid-speaker");
}

TEST_F(Registry, ThreeCaptureDevicesRunBackwards) {
    // After the name and UID come the device id, the capture channels and the playback channels;
    // with 0 playback channels a device appears in the record list only.
    ASSERT_EQ(dravik_sim_add_device("D1", "u1", 1, 1, 0), PLAT_OK);
    ASSERT_EQ(dravik_sim_add_device("D2", "u2", 2, 2, 0), PLAT_OK);
    ASSERT_EQ(dravik_sim_add_device("D3", "u3", 3, 1, 0), PLAT_OK);
    output_of([] {
        sound_init();
        sound_enumerateDevices();
    });
    EXPECT_EQ(record_entry(0).name, "D3");
    EXPECT_EQ(record_entry(1).name, "D2");
    EXPECT_EQ(record_entry(2).name, "D1");
}

TEST_F(Registry, ChannelsAreSummedOverBuffersAndZeroChannelDevicesSkippedSilently) {
    ASSERT_EQ(dravik_sim_add_device("Empty", "u-empty", 1, 0, 0), PLAT_OK);
    ASSERT_EQ(dravik_sim_set_stream_buffers(1, 1, 2), PLAT_OK);  // two buffers, no channels
    ASSERT_EQ(dravik_sim_add_device("Split", "u-split", 2, 3, 0), PLAT_OK);
    ASSERT_EQ(dravik_sim_set_stream_buffers(2, 1, 2), PLAT_OK);  // 2 + 1 channels
    const std::string text = output_of([] {
        sound_init();
        sound_enumerateDevices();
    });
    EXPECT_EQ(text, "Found device 'Split' with UID 'u-split'\n");
    EXPECT_EQ(sound_getRecordDeviceCount(), 1);
    EXPECT_EQ(sound_getPlaybackDeviceCount(), 0);
}

TEST_F(Registry, SecondEnumerationListsEverythingAgainInFront) {
    start_library();
    const std::string again = output_of([] { sound_enumerateDevices(); });
    // A second pass does not clear the lists: it prints its four lines again and takes each list
    // from two entries to four.
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 4);
    EXPECT_EQ(sound_getRecordDeviceCount(), 4);
    EXPECT_EQ(sound_getPlaybackDeviceCount(), 4);
    // The new pair goes in front of the old one, giving Headset, Mic, Headset, Mic: even indexes
    // are Headset, odd ones Mic.
    for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(record_entry(i).uid, i % 2 ? "uid-mic" : "uid-headset") << i;
}

TEST_F(Registry, FailedDeviceListQueryLeavesListsAsTheyWere) {
    start_library();
    // Enumeration depends on both calls, so each gets a round in which it fails.
    for (const char *call : {"plat_hardware_get_property_info", "plat_hardware_get_property"}) {
        inject(call);
        EXPECT_EQ(output_of([] { sound_enumerateDevices(); }), "") << call;
        // A pass that got through would have raised the count from 2 to 4.
        EXPECT_EQ(sound_getRecordDeviceCount(), 2) << call;
    }
}

TEST_F(Registry, IndexOutOfRangeWritesNothing) {
    start_library();
    // With two entries in each list the valid indexes are 0 and 1, so 2 is the first one past the
    // end.
    for (int32_t index : {-1, 2, 1000}) {
        EXPECT_EQ(record_entry(index).name, kUntouched) << index;
        EXPECT_EQ(playback_entry(index).uid, kUntouched) << index;
    }
}

TEST_F(Registry, CleanupEmptiesListsAndIsHarmlessRepeated) {
    output_of([] { sound_cleanup(); });  // before any sound_init
    start_library();
    output_of([] { sound_cleanup(); });
    EXPECT_EQ(sound_getRecordDeviceCount(), 0);
    EXPECT_EQ(sound_getPlaybackDeviceCount(), 0);
    EXPECT_EQ(record_entry(0).name, kUntouched);
    output_of([] { sound_cleanup(); });
}

TEST_F(Registry, DeviceInfoBelongsToTheCaller) {
    declare_devices();
    DeviceInfo *info = nullptr;
    // The test makes no sound_init or enumeration call first: the device id alone is enough for
    // the lookup.
    output_of([&] { info = sound_getDeviceInfo(kHeadset, 0); });
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "Headset");
    EXPECT_STREQ(info->uid, "uid-headset");
    EXPECT_EQ(info->deviceId, kHeadset);
    EXPECT_NE(info->uidRef, nullptr);
    // The UID reference is held through the struct, so it has to be released before the struct is
    // freed.
    plat_release(info->uidRef);
    free(info);
}

// Names and UIDs longer than their 4096-byte fields are cut at a character
// boundary and stay NUL-terminated.
TEST_F(Registry, LongTextsAreCutAtACharacterBoundary) {
    const std::string threeByte = "\xE2\x82\xAC";  // U+20AC, 3 bytes
    std::string name;
    while (name.size() < 5000) name += threeByte;
    // The two-byte last character would fill the field exactly. Cutting at 4095 bytes would keep
    // only its first half, so the whole character goes and 4094 bytes remain.
    const std::string uid = std::string(4094, 'u') + "\xC3\xA9";  // 4096 bytes: no room for the NUL
    ASSERT_EQ(dravik_sim_add_device(name.c_str(), uid.c_str(), 7, 1, 0), PLAT_OK);
    output_of([] {
        sound_init();
        sound_enumerateDevices();
    });
    char nameOut[4096], uidOut[4096];
    sound_getRecordDeviceName(nameOut, uidOut, 0);
    const size_t nameLength = strlen(nameOut);
    // The loop stops at 5001 bytes. The field has room for 4095, which is 1365 whole three-byte
    // characters, so here the cut falls on a boundary with nothing left over.
    EXPECT_EQ(nameLength, 4095u / 3 * 3);
    EXPECT_EQ(std::string(nameOut), name.substr(0, nameLength));
    EXPECT_EQ(std::string(uidOut), std::string(4094, 'u'));
}

TEST_F(Registry, DataCallsWithoutFifosAreHarmless) {
    std::vector<int16_t> samples(8, 77);
    EXPECT_EQ(sound_inputData(samples.data(), 8), 0);
    // The 77s show that the input call overwrites the caller's buffer with silence even when it
    // returns 0.
    EXPECT_EQ(samples, std::vector<int16_t>(8, 0));
    EXPECT_EQ(sound_outputData(samples.data(), 8), 0);
    EXPECT_EQ(sound_getRecordBufferlen(), 0);
    EXPECT_EQ(sound_getPlayBufferlen(), 0);
    start_library();
    output_of([] { sound_cleanup(); });
    // Cleanup takes the FIFOs away again, so the calls answer as they did before the first start.
    EXPECT_EQ(sound_outputData(samples.data(), 8), 0);
    EXPECT_EQ(sound_getPlayBufferlen(), 0);
}

TEST_F(Registry, SecondInitKeepsFifosAndTheirSamples) {
    start_library();
    const std::vector<int16_t> samples{1, 2, 3};
    // The return value 1 means success; it is not the number of samples taken.
    ASSERT_EQ(sound_outputData(samples.data(), 3), 1);
    sound_init();
    // The length is counted in samples. A FIFO made anew by the second sound_init would report 0
    // here.
    EXPECT_EQ(sound_getPlayBufferlen(), 3);
}

TEST_F(Registry, CleanupClosesOpenUnitsAndForgetsActiveDevices) {
    start_library();
    open_streams();
    start_streams();
    output_of([] { sound_cleanup(); });
    // With its unit closed, a device can no longer be stepped, in the capture direction for Mic or
    // in playback for Headset.
    EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_NOT_SUPPORTED);
    EXPECT_EQ(dravik_sim_step(kHeadset, 0, 512), PLAT_ERR_NOT_SUPPORTED);
    output_of([] {
        sound_init();
        sound_enumerateDevices();
    });
    // The devices are listed again by now, but listing does not select one: the choice made before
    // the cleanup is gone, so setup is refused.
    EXPECT_EQ(output_of([] { sound_setupRecordDevice(8000, 16, 1); }),
              "Audio error: Device not initialized yet!\n");
    EXPECT_EQ(output_of([] { sound_record(); }), "Audio error: Could not start recording\n");
}

}  // namespace
