// Listing and capture against a real PulseAudio daemon that each test starts:
// a float 48 kHz sink "Speakers", and a 16-bit 44.1 kHz microphone "Mic (USB)"
// remapped from the monitor of a sink "Mic feed" into which tests play.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "audio/capture.h"
#include "audio/device_discovery.h"
#include "audio/pulse_host.h"
#include "support/pulse_daemon.h"
#include "support/test_thread.h"
#include "support/wait_until.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks that device labels, levels, sample rates, status lines and recovery after a loss come out
// right when sound really flows through a server. Tests either open a capture on their own thread
// with setup_audio_capture or run audio_control_loop on a second thread and read its results from
// `init`. Both ways feed the same fixture channels, whose receiving ends the helpers poll with a
// time limit. The server has to be chosen for the process before a host or control thread is
// started, and a control thread ends when the sending end of `hardware` is replaced.
class PulseCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on the
        // devices loaded below.
        ASSERT_TRUE(daemon.ok()) << daemon.error();
        // Loaded before "Mic feed"; the listing test expects the two loopbacks in this order. The
        // module index is kept so that a test can unload the sink.
        speakers = daemon.load_module("module-null-sink",
                                      "sink_name=spk format=float32le rate=48000 channels=2 "
                                      "sink_properties=device.description=Speakers");
        ASSERT_TRUE(speakers) << daemon.log();
        // This sink has to exist before the remapped source, which names its monitor as master.
        // The inner quotes keep the description with its space in one piece; "Speakers" needs
        // none.
        ASSERT_TRUE(daemon.load_module("module-null-sink",
                                       "sink_name=micfeed format=s16le rate=44100 channels=2 "
                                       "sink_properties=\"device.description='Mic feed'\""));
        microphone = daemon.load_module("module-remap-source",
                                        "source_name=mic master=micfeed.monitor "
                                        "source_properties=\"device.description='Mic (USB)'\"");
        ASSERT_TRUE(microphone) << daemon.log();
        // UnknownLabelsFallBackToTheDefaultSource depends on this default: a capture label that
        // matches nothing opens the microphone.
        ASSERT_EQ(daemon.run({"pactl", "set-default-source", "mic"}), 0);
        daemon.use_in_this_process();
    }

    // Plays `seconds` of a sine at `hz` and `amplitude` on both channels into a sink.
    pid_t play(const std::string& sink, float hz, float amplitude, double seconds = 20.0) {
        // The file is named after the sink, so tones for two sinks do not overwrite each other. A
        // second tone for the same sink would reuse the file.
        const std::string path = daemon.dir() + "/tone-" + sink + ".raw";
        {
            // The inner scope closes the stream, and so writes out its buffer, before pacat opens
            // the file.
            std::ofstream out(path, std::ios::binary);
            // The default 20 s makes 960000 frames, or 1920000 floats. That outlasts the 10 s for
            // which collect() waits at most.
            const size_t frames = static_cast<size_t>(48000 * seconds);
            std::vector<float> data(frames * 2);
            for (size_t k = 0; k < frames; ++k) {
                const float v =
                    amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz *
                                                            static_cast<double>(k) / 48000.0));
                data[2 * k] = data[2 * k + 1] = v;
            }
            out.write(reinterpret_cast<const char*>(data.data()),
                      static_cast<std::streamsize>(data.size() * sizeof(float)));
        }
        // The file is at 48 kHz whatever the sink runs at; for "micfeed" the server converts it to
        // 44.1 kHz and 16 bits. The player runs beside the test, so its sound starts some time
        // after this returns.
        return daemon.start({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                             "--channels=2", "--device=" + sink, path});
    }

    void expect_one_error_after(AudioHost& host, const std::function<void()>& cut,
                                const std::string& line);

    // The audio control thread on the daemon, with `saved` as the saved
    // device: its results come through `init`, and letting go of
    // `hardware.first` ends it.
    test::TestThread run_control(std::optional<std::string> saved) {
        // The thread gets its own copies of the channel ends. The lambda is mutable because it
        // moves the state on into the loop, which works for a single call. The stop function uses
        // `this`, so the returned thread must not outlive the fixture.
        return test::TestThread(
            [s = AudioControlState{levels.first, audio.first, init.first, limiter.second,
                                   hardware.second, std::move(saved)}]() mutable {
                audio_control_loop(std::move(s));
            },
            [this] { hardware.first = make_channel<HardwareCommand>(1).first; });
    }

    // Declared first and therefore destroyed last, after the channels below.
    test::PulseDaemon daemon;
    // Module indices, as unload_module needs them. They are valid for this daemon only, and only
    // until the module is unloaded.
    std::optional<int> speakers;
    std::optional<int> microphone;
    // In each pair `first` sends and `second` receives.
    std::pair<Sender<AudioLevels>, Receiver<AudioLevels>> levels = make_channel<AudioLevels>(100);
    // Room for 200 blocks, about 2 s of sound at 10 ms a block.
    std::pair<Sender<AudioBlock>, Receiver<AudioBlock>> audio = make_channel<AudioBlock>(200);
    // No test sends a limiter, so captured sound is expected at its original level.
    std::pair<Sender<NativeLimiter>, Receiver<NativeLimiter>> limiter =
        make_channel<NativeLimiter>(10);
    std::pair<Sender<AsyncInitResult>, Receiver<AsyncInitResult>> init =
        make_channel<AsyncInitResult>(1);
    std::pair<Sender<HardwareCommand>, Receiver<HardwareCommand>> hardware =
        make_channel<HardwareCommand>(10);
};

// Collects blocks until `frames` frames of sound (after any leading silence)
// have arrived or the time runs out. Records every block's size.
struct Captured {
    // Interleaved, beginning with the first block that holds sound. Blocks are added whole, so
    // there may be more samples than were asked for.
    std::vector<float> samples;
    // Counted in samples over all channels, silent blocks included: 10 ms of stereo at 48 kHz is
    // 960.
    std::vector<size_t> block_sizes;
};

// On a timeout this returns what it has, perhaps nothing, so callers check the number of samples
// before they analyse them.
Captured collect(Receiver<AudioBlock>& rx, unsigned channels, size_t frames) {
    Captured c;
    test::wait_until(
        [&] {
            AudioBlock block;
            // The amount is tested before receiving, so a block that is no longer needed stays in
            // the channel.
            while (c.samples.size() < frames * channels &&
                   rx.try_receive(block) == ReceiveStatus::ok) {
                c.block_sizes.push_back(block.size());
                // The threshold 1e-3 is -60 dBFS. One sample above it on either channel makes the
                // block count as sound.
                const bool sound = std::any_of(block.begin(), block.end(),
                                               [](float x) { return std::fabs(x) > 1e-3f; });
                // Once sound has begun, silent blocks are kept too. A gap in the capture then
                // lowers the measured level instead of vanishing.
                if (sound || !c.samples.empty())
                    c.samples.insert(c.samples.end(), block.begin(), block.end());
            }
            return c.samples.size() >= frames * channels;
        },
        10s, 5ms);
    return c;
}

// RMS in dBFS and the frequency (from rising zero crossings) of one channel.
struct Tone {
    // Stays at -999 when there are fewer than two frames. Pure digital silence gives minus
    // infinity instead, from the logarithm of 0.
    double db = -999;
    double hz = 0;
};

// Looks at the first channel only; `channels` is the step from one of its samples to the next.
Tone analyse(const std::vector<float>& samples, unsigned channels, double rate) {
    Tone t;
    const size_t frames = samples.size() / channels;
    if (frames < 2) return t;
    double sum = 0;
    size_t crossings = 0;
    size_t first = 0, last = 0;
    for (size_t k = 0; k < frames; ++k) {
        const double x = samples[k * channels];
        sum += x * x;
        // A crossing goes from below zero to zero or above, so a sample of exactly 0 is counted
        // once. Testing k > 0 first keeps k - 1 from wrapping around.
        if (k > 0 && samples[(k - 1) * channels] < 0 && x >= 0) {
            if (crossings == 0) first = k;
            last = k;
            ++crossings;
        }
    }
    // Ten times the logarithm of the mean square equals twenty times that of the RMS. A sine of
    // amplitude 0.5 has a mean square of 0.125, which gives -9.03 dB.
    t.db = 10.0 * std::log10(sum / static_cast<double>(frames));
    // N crossings enclose N - 1 periods. At 1 kHz and 48 kHz they lie 48 frames apart, so 200 of
    // them span 199 * 48 = 9552 frames and 199 * 48000 / 9552 gives 1000 Hz. With a single
    // crossing the span would be 0.
    if (crossings > 1)
        t.hz = static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
    return t;
}

TEST_F(PulseCapture, ListsDevicesInOrder) {
    // The real source comes before the monitors, which are listed as loopbacks under the
    // descriptions of their sinks.
    EXPECT_EQ(list_capture_sources(),
              (std::vector<std::string>{"Mic (USB) [PulseAudio]", "Speakers [Loopback]",
                                        "Mic feed [Loopback]"}));
}

TEST_F(PulseCapture, LoopbackCapturesWhatTheOutputPlays) {
    play("spk", 1000.0f, 0.5f);
    auto host = make_pulse_host();
    CaptureSetup setup = setup_audio_capture(*host, "Speakers [Loopback]", levels.first,
                                             limiter.second, audio.first);
    // Fatal, because the stream is dereferenced further down.
    ASSERT_TRUE(setup.stream) << setup.status;
    EXPECT_EQ(setup.status, "Entrada Activa: Speakers");
    EXPECT_EQ(setup.sample_rate, 48000u);
    EXPECT_EQ(setup.channels, 2u);

    // 9600 frames are 0.2 s, or 200 periods of the tone.
    const Captured c = collect(audio.second, 2, 9600);
    ASSERT_GE(c.samples.size(), 9600u * 2);
    const Tone tone = analyse(c.samples, 2, 48000.0);
    EXPECT_NEAR(tone.db, 20.0 * std::log10(0.5 / std::sqrt(2.0)), 0.2);
    EXPECT_NEAR(tone.hz, 1000.0, 5.0);

    // Blocks are about 10 ms, never the server's default of seconds.
    const size_t largest = *std::max_element(c.block_sizes.begin(), c.block_sizes.end());
    // The limit is 4800 samples, which is 50 ms of stereo. It leaves room for a late wake-up but
    // would catch blocks of seconds.
    EXPECT_LE(largest, 2u * 48000 * 50 / 1000) << "largest block in samples";

    // Readings queued so far may include the silence before the tone: take a fresh one.
    AudioLevels stale;
    while (levels.second.try_receive(stale) == ReceiveStatus::ok) {
    }
    const std::optional<AudioLevels> reading = test::receive_within(levels.second, 5s);
    ASSERT_TRUE(reading) << "no level reading";
    // The same -9.03 dB as the RMS of a sine of amplitude 0.5. With no limiter sent, the output is
    // expected to read like the input.
    EXPECT_NEAR(reading->input_left_db, -9.03f, 0.3f);
    EXPECT_NEAR(reading->output_right_db, -9.03f, 0.3f);
    EXPECT_FALSE(reading->silent);

    // Printed for information; no expectation rests on it. A frame of two floats takes 8 bytes,
    // hence the division.
    if (auto timing = pulse_stream_timing(*setup.stream)) {
        std::printf(
            "[ timing ] fragment %u bytes (%u frames), source latency %llu us, "
            "stream latency %llu us, largest block %zu samples\n",
            timing->fragment_bytes, timing->fragment_bytes / 8,
            static_cast<unsigned long long>(timing->source_latency_us),
            static_cast<unsigned long long>(timing->latency_us), largest);
    }
}

TEST_F(PulseCapture, MicrophoneCapturesSixteenBit) {
    // Played into the sink whose monitor the microphone is remapped from.
    play("micfeed", 440.0f, 0.25f);
    auto host = make_pulse_host();
    CaptureSetup setup = setup_audio_capture(*host, "Mic (USB) [PulseAudio]", levels.first,
                                             limiter.second, audio.first);
    ASSERT_TRUE(setup.stream) << setup.status;
    EXPECT_EQ(setup.status, "Entrada Activa: Mic (USB)");
    // The rate of the source, not the 48 kHz of the played file.
    EXPECT_EQ(setup.sample_rate, 44100u);

    const Captured c = collect(audio.second, 2, 8820);
    ASSERT_GE(c.samples.size(), 8820u * 2);
    // The rate has to be that of the capture: taken as 48 kHz, the 440 Hz tone would read as about
    // 479 Hz.
    const Tone tone = analyse(c.samples, 2, 44100.0);
    EXPECT_NEAR(tone.db, 20.0 * std::log10(0.25 / std::sqrt(2.0)), 0.3);
    EXPECT_NEAR(tone.hz, 440.0, 3.0);
}

TEST_F(PulseCapture, DeviceChangeStopsTheOldStream) {
    // With nothing playing into the microphone, a non-zero sample after the switch can only come
    // from the old loopback stream.
    play("spk", 1000.0f, 0.5f);  // the microphone stays silent
    test::TestThread thread = run_control(std::string("Speakers [Loopback]"));
    auto first = test::receive_within(init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, "Entrada Activa: Speakers");
    EXPECT_EQ(first->devices.size(), 3u);
    // Proves that the loopback was sounding before the switch; otherwise the silence checked below
    // would mean nothing.
    ASSERT_GE(collect(audio.second, 2, 960).samples.size(), 960u * 2) << "loopback delivers sound";

    hardware.first.send(HardwareCommand{SelectDevice{"Mic (USB) [PulseAudio]"}});
    auto second = test::receive_within(init.second, 10s);
    ASSERT_TRUE(second);
    // An empty list here means that the result carries no new list, not that the devices are gone.
    EXPECT_TRUE(second->devices.empty());
    EXPECT_EQ(second->status, "Entrada Activa: Mic (USB)");
    EXPECT_EQ(second->sample_rate, 44100u);

    // The old stream was gone before the result was sent: after draining,
    // only the silent microphone delivers.
    AudioBlock block;
    // Blocks the old stream queued before it ended are still in the channel and have to go first.
    while (audio.second.try_receive(block) == ReceiveStatus::ok) {
    }
    size_t blocks = 0;
    test::wait_until(
        [&] {
            // The count is tested first, so exactly 20 blocks are taken, about 0.2 s.
            while (blocks < 20 && audio.second.try_receive(block) == ReceiveStatus::ok) {
                ++blocks;
                // Compared with exactly 0, since an idle null sink delivers digital silence.
                EXPECT_TRUE(
                    std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; }));
            }
            return blocks == 20;
        },
        5s, 5ms);
    EXPECT_EQ(blocks, 20u);

    hardware.first = make_channel<HardwareCommand>(1).first;  // disconnect: the thread ends
    thread.join();
}

// A block arrives after those already queued.
bool blocks_arrive(Receiver<AudioBlock>& rx) {
    // The queue is emptied first so that blocks from before a loss do not pass for new ones.
    // Unlike in collect(), silent blocks count.
    AudioBlock block;
    while (rx.try_receive(block) == ReceiveStatus::ok) {
    }
    return test::receive_within(rx, 5s).has_value();
}

TEST_F(PulseCapture, LostDeviceIsReportedAndOpenedAgainWhenItComesBack) {
    // The program finds its server through a link that the test points at a
    // restarted daemon later: the environment must not change while the
    // audio control thread runs.
    const std::filesystem::path link = std::filesystem::path(daemon.dir()) / "current-server";
    std::filesystem::create_symlink(std::filesystem::path(daemon.dir()) / "native", link);
    // Overwrites the server address for this process, and has to happen before the control thread
    // starts.
    setenv("PULSE_SERVER", ("unix:" + link.string()).c_str(), 1);
    const std::string label = "Mic (USB) [PulseAudio]";
    test::TestThread thread = run_control(label);
    auto first = test::receive_within(init.second, 10s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, "Entrada Activa: Mic (USB)");
    ASSERT_TRUE(blocks_arrive(audio.second));
    auto is_lost = [](const AsyncInitResult& r) { return r.capture_lost; };
    auto is_back = [](const AsyncInitResult& r) {
        // The status is needed as well as the flag: a result that only brings a new device list
        // also has capture_lost unset, but its status is empty.
        return !r.capture_lost && r.status == "Entrada Activa: Mic (USB)";
    };
    // The same arguments as in SetUp, so the device returns under the same label.
    const std::string remap =
        "source_name=mic master=micfeed.monitor "
        "source_properties=\"device.description='Mic (USB)'\"";

    // Unplugged: reported at once, then opened again when it is back.
    ::testing::internal::CaptureStderr();
    // Taken before the unload call, so the printed time includes that call.
    const auto unplugged = Clock::now();
    ASSERT_TRUE(daemon.unload_module(*microphone));
    auto lost = test::receive_where(init.second, is_lost, std::chrono::seconds(5));
    const auto reported = Clock::now() - unplugged;
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(lost);
    // The lost device stays selected while no capture runs, which is what lets it be opened again
    // without a command.
    EXPECT_EQ(lost->selected_device, label);
    EXPECT_FALSE(lost->capture_running);
    EXPECT_EQ(lost->status,
              "⚠️ Entrada perdida: Mic (USB) [PulseAudio] (Entity killed). Esperando a que "
              "vuelva...");
    std::printf("unplugged to reported: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(reported).count()));
    // The new index is not kept; `microphone` still holds that of the unloaded module.
    ASSERT_TRUE(daemon.load_module("module-remap-source", remap));
    auto back = test::receive_where(init.second, is_back, std::chrono::seconds(5));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->selected_device, label);
    EXPECT_TRUE(back->capture_running);
    EXPECT_TRUE(blocks_arrive(audio.second));

    // A device plugged in meanwhile shows up in the list, status line untouched.
    ASSERT_TRUE(daemon.load_module("module-null-sink",
                                   "sink_name=hs sink_properties=device.description=Headset"));
    auto listed = test::receive_where(
        init.second, [](const AsyncInitResult& r) { return !r.devices.empty(); },
        std::chrono::seconds(5));
    ASSERT_TRUE(listed);
    // The microphone stays first although it was loaded again after the sinks, and the new sink
    // joins the end of the loopbacks.
    EXPECT_EQ(listed->devices,
              (std::vector<std::string>{"Mic (USB) [PulseAudio]", "Speakers [Loopback]",
                                        "Mic feed [Loopback]", "Headset [Loopback]"}));
    EXPECT_EQ(listed->status, "");
    EXPECT_FALSE(listed->capture_lost);

    // The sound server restarts: the same device is found on the new one.
    ::testing::internal::CaptureStderr();
    // SIGKILL gives the daemon no chance to unload its modules or close its connections.
    ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0);
    ASSERT_TRUE(test::receive_where(init.second, is_lost, std::chrono::seconds(5)));
    ::testing::internal::GetCapturedStderr();
    test::PulseDaemon restarted;
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    // The sink name must be "micfeed" again because the remapped source refers to its monitor. The
    // description may differ, as only the microphone's label is looked up.
    ASSERT_TRUE(restarted.load_module("module-null-sink",
                                      "sink_name=micfeed sink_properties=device.description=Feed"));
    ASSERT_TRUE(restarted.load_module("module-remap-source", remap));
    // A symlink cannot be created over an existing one. The new link is made beside the old and
    // renamed onto it, which replaces it in one step, so the control thread never finds the path
    // missing.
    const std::filesystem::path next = link.string() + ".next";
    std::filesystem::create_symlink(std::filesystem::path(restarted.dir()) / "native", next);
    std::filesystem::rename(next, link);
    EXPECT_TRUE(test::receive_where(init.second, is_back, std::chrono::seconds(5)));
    EXPECT_TRUE(blocks_arrive(audio.second));

    hardware.first = make_channel<HardwareCommand>(1).first;  // disconnect: the thread ends
    // Joined while `restarted` is still alive; it was declared after the thread and would be
    // destroyed before it.
    thread.join();
}

// Captures from Speakers, runs `cut`, and expects exactly the one error line
// `line` and no more blocks.
void PulseCapture::expect_one_error_after(AudioHost& host, const std::function<void()>& cut,
                                          const std::string& line) {
    ::testing::internal::CaptureStderr();
    CaptureSetup setup =
        setup_audio_capture(host, "Speakers [Loopback]", levels.first, limiter.second, audio.first);
    // Kept for later instead of asserted here: a fatal check would leave the function with stderr
    // still captured.
    const bool delivered = setup.stream && test::receive_within(audio.second, 5s).has_value();

    cut();
    // Wait until nothing has arrived for a while.
    auto quiet_since = Clock::now();
    // Blocks come about every 10 ms, so 300 ms without one is some 30 missing in a row. Blocks
    // queued before the cut only restart the wait.
    const bool went_quiet = test::wait_until(
        [&] {
            AudioBlock block;
            while (audio.second.try_receive(block) == ReceiveStatus::ok) quiet_since = Clock::now();
            return Clock::now() - quiet_since >= 300ms;
        },
        5s, 5ms);
    // The stream is closed before the captured text is read, so a line printed while closing
    // counts too.
    setup.stream.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(setup.status, "Entrada Activa: Speakers");
    EXPECT_TRUE(delivered) << "no block before the cut";
    EXPECT_TRUE(went_quiet) << "blocks kept arriving";
    // Compared as a whole, so a repeated line fails as well as a missing one.
    EXPECT_EQ(err, line);
}

TEST_F(PulseCapture, UnpluggedDeviceReportsOnceAndStopsDelivering) {
    auto host = make_pulse_host();
    // An ASSERT inside the lambda leaves only the lambda; the helper goes on with its own checks.
    expect_one_error_after(
        *host, [&] { ASSERT_TRUE(daemon.unload_module(*speakers)); },
        "Error en hilo de PulseAudio: Entity killed\n");
}

TEST_F(PulseCapture, LostServerReportsOnceAndTheHostReconnects) {
    auto host = make_pulse_host();
    // The whole server goes away here, not just the device, so the reason in the line differs from
    // that for an unplugged one.
    expect_one_error_after(
        *host, [&] { ASSERT_EQ(kill(daemon.pid(), SIGKILL), 0); },
        "Error en hilo de PulseAudio: Connection terminated\n");

    // No server: opening fails with a status, promptly.
    EXPECT_EQ(
        setup_audio_capture(*host, "Speakers [Loopback]", levels.first, limiter.second, audio.first)
            .status,
        "Error: No se encontró Speakers...");

    // A server again (here a new one): the same host connects to it.
    test::PulseDaemon restarted;
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    ASSERT_TRUE(restarted.load_module("module-null-sink",
                                      "sink_name=other sink_properties=device.description=Other"));
    // The host was made before this change, so it has to look up the server address anew when it
    // connects.
    restarted.use_in_this_process();
    CaptureSetup again =
        setup_audio_capture(*host, "Other [Loopback]", levels.first, limiter.second, audio.first);
    EXPECT_EQ(again.status, "Entrada Activa: Other");
}

TEST_F(PulseCapture, UnknownLabelsFallBackToTheDefaultSource) {
    auto host = make_pulse_host();
    // Each setup is a temporary that dies at the end of its EXPECT_EQ, so one stream is closed
    // before the next is opened.
    auto open = [&](const std::string& label) {
        return setup_audio_capture(*host, label, levels.first, limiter.second, audio.first);
    };
    // The default source is the microphone: a capture label opens it; a
    // loopback label asks it for a render format, which a source lacks.
    EXPECT_EQ(open("Gone [PulseAudio]").status, "Entrada Activa: Mic (USB)");
    EXPECT_EQ(open("Gone [Loopback]").status,
              "Error config output (loopback) en Mic (USB): Not supported");

    // A monitor as the server's default is no capture device.
    ASSERT_EQ(daemon.run({"pactl", "set-default-source", "spk.monitor"}), 0);
    // The same label opened the microphone above; only the server's default has changed. The
    // status names the device without its bracketed kind.
    EXPECT_EQ(open("Gone [PulseAudio]").status, "Error: No se encontró Gone...");
}

TEST_F(PulseCapture, MissingSavedLabelFallsBackToFirst) {
    // Passed on as it stands, a loopback label would fall back to the default source and fail with
    // "Not supported". The good status below shows that the loop chose another label itself.
    test::TestThread thread = run_control(std::string("Gone [Loopback]"));
    auto first = test::receive_within(init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->selected_device, "Mic (USB) [PulseAudio]");
    EXPECT_EQ(first->status, "Entrada Activa: Mic (USB)");
    hardware.first = make_channel<HardwareCommand>(1).first;
    thread.join();
}

// The server brings a device up after the program started (a USB or
// Bluetooth one comes late in a session): the saved one is opened then, in
// place of the first one standing in for it.
TEST_F(PulseCapture, SavedDeviceListedLateIsOpenedWhenItAppears) {
    const std::string label = "Late mic [PulseAudio]";
    test::TestThread thread = run_control(label);
    auto first = test::receive_within(init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->selected_device, "Mic (USB) [PulseAudio]");
    EXPECT_EQ(first->awaited_device, label);

    ASSERT_TRUE(daemon.load_module("module-remap-source",
                                   "source_name=late master=micfeed.monitor "
                                   "source_properties=\"device.description='Late mic'\""));
    // No command is sent: the device's appearance alone has to cause the switch.
    auto found = test::receive_where(
        init.second, [&](const AsyncInitResult& r) { return r.selected_device == label; }, 10s);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->status, "Entrada Activa: Late mic");
    // Cleared once the saved device is open, as nothing is waited for any more.
    EXPECT_EQ(found->awaited_device, std::nullopt);
    EXPECT_TRUE(found->capture_running);
    EXPECT_TRUE(blocks_arrive(audio.second));
}

// Uses no fixture, since that would start a daemon.
TEST(PulseUnavailable, ControlLoopStillServes) {
    const char* old = std::getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the pointer from getenv. After this `old` only tells
    // whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/kestrova-test/native", 1);

    auto levels = make_channel<AudioLevels>(100);
    auto audio = make_channel<AudioBlock>(200);
    auto limiter = make_channel<NativeLimiter>(10);
    auto init = make_channel<AsyncInitResult>(1);
    auto hardware = make_channel<HardwareCommand>(10);
    // Built like run_control, but on local channels, which the stop function reaches by reference.
    test::TestThread thread(
        [s = AudioControlState{levels.first, audio.first, init.first, limiter.second,
                               hardware.second, std::nullopt}]() mutable {
            audio_control_loop(std::move(s));
        },
        [&] { hardware.first = make_channel<HardwareCommand>(1).first; });
    auto first = test::receive_within(init.second, 10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->devices.empty());
    // With no devices to choose from, this word takes the place of a label and also turns up in
    // the status.
    EXPECT_EQ(first->selected_device, "Ninguno");
    EXPECT_EQ(first->status, "Error: No se encontró Ninguno...");
    // A failed start must not end the loop: it still has to answer a command, here with another
    // failure.
    hardware.first.send(HardwareCommand{SelectDevice{"Speakers [Loopback]"}});
    auto second = test::receive_within(init.second, 10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, "Error: No se encontró Speakers...");
    hardware.first = make_channel<HardwareCommand>(1).first;
    thread.join();

    // Restored only after the join, so the environment does not change under the running thread. A
    // variable that was unset is removed again rather than left empty, for the sake of later tests
    // in this process.
    if (old) {
        setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
}

}  // namespace
}  // namespace kestrova

// See kPulseTsanSuppressions.
extern "C" const char* __tsan_default_suppressions() {
    // ThreadSanitizer's runtime looks for a function of exactly this name, hence the C linkage and
    // the place outside the namespaces. In other builds nothing here calls it.
    return kestrova::test::kPulseTsanSuppressions;
}
