// Where the library's messages go: DRAVIK_SOUND_LOG, read by sound_init.
#include <stdlib.h>

#include "sound_support.h"

namespace {

using namespace sound_test;

const char kNotFound[] = "Audio error: Device 'uid-nope' not found\n";

struct Printed {
    std::string out;
    std::string err;
};

template <class F>
Printed printed_by(F &&action) {
    // Both streams are captured during the action, so a test can also show that the other stream
    // stayed empty. They are given back in the reverse order.
    StdoutCapture err(stderr);
    StdoutCapture out;
    action();
    Printed p;
    p.out = out.take();
    p.err = err.take();
    return p;
}

void set_log(const char *value) {
    // Null removes the variable, which is a case of its own and not the same as an empty value.
    if (value)
        setenv("DRAVIK_SOUND_LOG", value, 1);
    else
        unsetenv("DRAVIK_SOUND_LOG");
}

class SoundLog : public SoundTest {
   protected:
    void TearDown() override {
        // The variable has to go before the sound_init() below, which reads it.
        unsetenv("DRAVIK_SOUND_LOG");
        output_of([] { sound_init(); });  // back to standard output for the other tests
        SoundTest::TearDown();
    }
};

struct LogCase {
    const char *name;
    const char *value;  // nullptr: unset
    bool onStdout;
    bool onStderr;
};

// GoogleTest finds this overload and prints the case by name in its failure messages instead of
// dumping its bytes.
void PrintTo(const LogCase &c, std::ostream *os) { *os << c.name; }

class SoundLogChoice : public SoundLog, public ::testing::WithParamInterface<LogCase> {};

// A host-thread message and one from the capture callback both go where the variable says.
TEST_P(SoundLogChoice, MessagesGoWhereTheVariableSays) {
    const LogCase &c = GetParam();
    set_log(c.value);
    declare_devices();
    const Printed p = printed_by([] {
        sound_init();
        sound_enumerateDevices();
        ASSERT_EQ(sound_initRecord("uid-mic"), 1);
        ASSERT_EQ(sound_setupRecordDevice(8000, 16, 1), 1);
        ASSERT_EQ(sound_record(), 1);
        // Injected once recording has started, so that the failure comes from the render call in
        // the capture callback.
        inject("plat_unit_render");
        // The step runs one period of 512 frames and returns the callback's error, the same -50
        // that the message shows.
        EXPECT_EQ(dravik_sim_step(kMic, 1, 512), PLAT_ERR_PARAM);
        EXPECT_EQ(sound_initRecord("uid-nope"), 0);
    });
    // The texts are compared whole, so order and completeness count too. The headset appears twice
    // because it is listed once for each direction.
    const std::string all =
        "Found device 'Mic' with UID 'uid-mic'\n"
        "Found device 'Speaker' with UID 'uid-speaker'\n"
        "Found device 'Headset' with UID 'uid-headset'\n"
        "Found device 'Headset' with UID 'uid-headset'\n"
        "Input device 'uid-mic' ready\n"
        "Input device setup\n"
        "Recording\n"
        "Audio error: AudioUnitRender failed. 512 - -50 - paramErr - error in user parameter list\n" +
        std::string(kNotFound);
    // The stream that was not chosen has to stay empty; with "off" both do. An unknown value such
    // as "loud" behaves as if the variable were unset.
    EXPECT_EQ(p.out, c.onStdout ? all : "");
    EXPECT_EQ(p.err, c.onStderr ? all : "");
}

const LogCase kLogCases[] = {
    {"unset", nullptr, true, false}, {"stdout", "stdout", true, false}, {"stderr", "stderr", false, true},
    {"off", "off", false, false},    {"unknown", "loud", true, false},
};

INSTANTIATE_TEST_SUITE_P(Values, SoundLogChoice, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase> &info) { return info.param.name; });

// The variable is read once per sound_init: a change shows at the next one.
TEST_F(SoundLog, ChoiceHoldsUntilTheNextInit) {
    declare_devices();
    set_log("stderr");
    output_of([] { sound_init(); });
    // Changed without a new sound_init(), so the message below still has to go to standard error.
    set_log("off");
    Printed p = printed_by([] { sound_initRecord("uid-nope"); });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, kNotFound);

    output_of([] { sound_init(); });
    p = printed_by([] { sound_initRecord("uid-nope"); });
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");

    set_log(nullptr);
    p = printed_by([] {
        // The init runs inside the capture this time, and the expected text shows that it prints
        // nothing itself.
        sound_init();
        sound_initRecord("uid-nope");
    });
    EXPECT_EQ(p.out, kNotFound);
    EXPECT_EQ(p.err, "");
}

}  // namespace
