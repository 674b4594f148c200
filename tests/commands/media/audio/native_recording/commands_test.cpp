// The dictation commands as the page calls them: through the real dispatcher,
// with a scripted audio host and the fake ffmpeg.
#include "commands/media/audio/native_recording/commands.hpp"

#include "app/program.hpp"
#include "commands/media/audio/native_recording/backend.hpp"
#include "commands/media/audio/native_recording/recorder_state.hpp"
#include "commands/media/audio/native_recording/recording/encoder_fixture.hpp"
#include "commands/media/audio/stopped_audio_cache/stopped_audio_cache.hpp"
#include "ipc/dispatcher.hpp"
#include "support/async_runtime.hpp"
#include "support/fake_audio_host.hpp"
#include "support/fake_shell.hpp"
#include "support/joined_thread.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

namespace tovalo::commands::media::audio::native_recording {
namespace {

using namespace std::chrono_literals;
using platform::audio::SampleFormat;
using platform::shell::IpcAnswer;
using platform::shell::IpcJsonBody;
using testing::eventually;
using testing::FakeBlock;
using testing::FakeDevice;

// Refusals compared by code and text. In these tests a start answers the in-progress one whether
// the slot is reserved, recording or shutting down, while stop and cancel report nothing active
// until a start has finished.
const AppError kNothingActive = AppError::conflict("No active audio recording is in progress.");
const AppError kInProgress = AppError::conflict("An audio recording is already in progress.");
const AppError kShuttingDown = AppError::conflict("Native audio recording is already shutting down.");

// The stream configuration has to agree with the blocks: one channel of 16-bit samples at 48 kHz,
// just as speech() and the silent block are built.
FakeDevice mic(std::vector<FakeBlock> blocks) {
    FakeDevice d;
    d.id = "mic-1";
    d.name = std::string("Desk Mic");
    d.config = platform::audio::StreamConfig{1, 48000, SampleFormat::I16};
    d.blocks = std::move(blocks);
    return d;
}

// Each block holds 4800 samples at 48 kHz, or 100 ms, so the default five make 24000 samples and
// half a second. A sine is used because stop refuses a silent recording as having no usable
// signal.
std::vector<FakeBlock> speech(std::size_t count = 5) {
    std::vector<FakeBlock> blocks;
    for (std::size_t i = 0; i < count; ++i) blocks.push_back(testing::sine_i16_block(4800, 1, 48000, 440));
    return blocks;
}

// Wires the real commands to a fake shell, audio host and encoder. The runtime is declared before
// the shell and so destroyed after it, because the dispatcher installed in the shell holds a plain
// pointer to the runtime.
struct CommandsTest : recording::EncoderFixture {
    platform::async::Runtime runtime{platform::async::Runtime::Options{2, 2, nullptr}};
    std::shared_ptr<testing::FakeShell> shell = testing::FakeShell::create(dir.path() / "app");
    std::shared_ptr<testing::FakeAudioHost> host = std::make_shared<testing::FakeAudioHost>();
    std::shared_ptr<NativeAudioBackend> backend = std::make_shared<NativeAudioBackend>();

    // The backend is shared with the shell, so a test can still change its timings, encoder or
    // thread spawner after this setup. Such changes belong before the start they are meant to
    // affect.
    void SetUp() override {
        backend->host = host;
        backend->encoder = fake("--fake-output");
        backend->timings.join_bound = 2s;
        backend->timings.stop_reply_bound = 5s;
        // A short pause lets the join helper look at the slot often, so tests that wait for the
        // slot to come free end soon after the worker does.
        backend->timings.clear_pause = 2ms;
        shell->manage(backend);
        shell->add_window("main");
        host->set_devices({mic(speech())});
        ipc::CommandRegistry registry;
        app::register_commands(registry);
        install(std::move(registry));
    }

    // No worker, stream or ffmpeg outlives the test.
    void TearDown() override {
        (void)call("cancel_native_audio_recording_command");
        EXPECT_TRUE(eventually(
            [] {
                // Cancel can answer before the worker has ended, hence the polling. A lock that
                // cannot be taken counts as finished: after the poisoning test it stays that way
                // until the recorder is reset, and waiting for an empty slot would only time out.
                auto recorder = recorder_state::lock_native_audio_recorder();
                return !recorder || !(*recorder)->active;
            },
            5000ms));
        EXPECT_TRUE(eventually([&] { return host->live_streams() == 0; }, 10000ms));
        if (std::filesystem::exists(pid_file)) expect_ffmpeg_gone();
    }

    // The registry is moved into a const dispatcher, so commands must be registered beforehand. A
    // test that needs other commands fills a new registry and installs it over the first.
    void install(ipc::CommandRegistry registry) {
        auto dispatcher = std::make_shared<const ipc::Dispatcher>(std::move(registry), nullptr, &runtime);
        platform::shell::ShellHandlers handlers;
        handlers.on_ipc_call = ipc::Dispatcher::handler(dispatcher);
        shell->install_handlers(std::move(handlers));
    }

    // The 10 s limit exceeds the fixture's 5 s reply bound and 2 s join bound together, so a stop
    // that runs into them can still answer with its own error. A missing answer is recorded as a
    // failure and replaced by a default one, so that callers never read an empty optional.
    IpcAnswer call(const std::string& command, std::string args = "{}") {
        auto answer = shell->call("main", command, IpcJsonBody{std::move(args)}, {}, 10000ms);
        EXPECT_TRUE(answer) << command << " was not answered";
        return answer.value_or(IpcAnswer{});
    }

    // EXPECT is used because GoogleTest's ASSERT macros return without a value and cannot stand in
    // a function that returns one. The test therefore goes on after a refused command and parses
    // its error body.
    nlohmann::json ok(const std::string& command, std::string args = "{}") {
        auto answer = call(command, std::move(args));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
        return nlohmann::json::parse(answer.json);
    }

    // The message is compared with the whole of to_string(), including whatever that puts before
    // the text, such as "Not found: " for a missing device.
    void expect_error(const std::string& command, const AppError& error, std::string args = "{}") {
        auto answer = call(command, std::move(args));
        EXPECT_FALSE(answer.ok) << command;
        auto body = nlohmann::json::parse(answer.json);
        EXPECT_EQ(body["code"], error.code()) << command << ": " << answer.json;
        EXPECT_EQ(body["message"], error.to_string()) << command;
    }

    // Workers whose thread lingers `delay` after their work is done.
    void slow_worker_exit(std::chrono::milliseconds delay) {
        // The spawner serves the join helper as well as the worker, so the wrapper must tell them
        // apart: delaying the helper too would blur which of them holds the slot.
        backend->spawn_thread = [delay](std::string name, std::move_only_function<void()> body) {
            // Goes by the character at index 4: a name like "nar-1" has a digit there and is
            // delayed, while "nar-join" has a "j" and is not. The cast matters because isdigit is
            // undefined for negative char values.
            const bool worker = name.size() > 4 && std::isdigit(static_cast<unsigned char>(name[4]));
            return utils::threads::spawn_named_thread(std::move(name), [body = std::move(body), worker, delay]() mutable {
                body();
                // Destroys the body and what it captured before the wait, so only the thread
                // itself lingers, with its work and resources already gone.
                body = nullptr;
                if (worker) std::this_thread::sleep_for(delay);
            });
        };
    }

    // Ids can be written as constants because a test listener resets the recorder before each
    // test, and counting begins again at 1.
    void start_ok(std::uint64_t id) {
        auto started = ok("start_native_audio_recording_command");
        EXPECT_EQ(started["recordingId"], id);
    }
};

// Follows one recording from the device list to the cached audio, then cancels a second one.
// Answers compared as raw text also fix the order of the JSON members.
TEST_F(CommandsTest, ListStartStopAndCancelFromThePage) {
    EXPECT_EQ(call("list_audio_input_devices_command").json, R"([{"id":"mic-1","name":"Desk Mic","isDefault":true}])");

    auto started = call("start_native_audio_recording_command", R"({"deviceId":null})");
    ASSERT_TRUE(started.ok) << started.json;
    EXPECT_EQ(started.json, R"({"recordingId":1,"deviceId":"mic-1","deviceName":"Desk Mic","sampleRate":48000,)"
                            R"("channels":1,"bitsPerSample":16})");
    // Stopping before all five blocks have arrived would make the byte and frame counts below
    // depend on timing.
    ASSERT_TRUE(host->wait_delivered(5, 5s));
    // The default json type sorts its keys by name, which would hide the order the page receives.
    // The ordered type keeps it, so the key list can be compared.
    auto stopped = nlohmann::ordered_json::parse(call("stop_native_audio_recording_command").json);
    const std::vector<std::string> order = {"recordingId", "audioByteLength", "durationMs", "mimeType",
                                            "filename",    "sampleRate",      "channels",   "bitsPerSample",
                                            "frameCount",  "deviceId",        "deviceName"};
    std::vector<std::string> keys;
    for (auto it = stopped.begin(); it != stopped.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, order);
    EXPECT_EQ(stopped["recordingId"], 1);
    // Five blocks of 4800 samples at two bytes each give 48000 bytes, the length expected of the
    // fake encoder's output.
    EXPECT_EQ(stopped["audioByteLength"], 24000 * 2);
    EXPECT_EQ(stopped["mimeType"], "audio/mp4");
    EXPECT_TRUE(std::regex_match(stopped["filename"].get<std::string>(), std::regex(R"(dictation-\d{8}T\d{6}-1\.m4a)")));
    // Stop describes the encoded audio, where start gave the device's 48000 Hz and 16 bits. Half a
    // second at 16000 Hz makes the 8000 frames expected below.
    EXPECT_EQ(stopped["sampleRate"], 16000);
    EXPECT_EQ(stopped["channels"], 1);
    EXPECT_EQ(stopped["bitsPerSample"], 0);
    EXPECT_EQ(stopped["frameCount"], 8000);
    EXPECT_EQ(stopped["deviceId"], "mic-1");
    EXPECT_EQ(stopped["deviceName"], "Desk Mic");
    // The stop answer carries only the length; the audio itself is found in the cache under the
    // recording id.
    auto cached = stopped_audio_cache::load_stopped_native_audio(1);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 24000u * 2);

    start_ok(2);
    EXPECT_EQ(call("cancel_native_audio_recording_command").json, "null");
    // Cancel answers while the slot may still be taken, so the start is repeated until accepted.
    // The try that succeeds leaves a recording running, which the next line cancels.
    EXPECT_TRUE(eventually([&] { return call("start_native_audio_recording_command").ok; }, 10000ms));
    EXPECT_EQ(call("cancel_native_audio_recording_command").json, "null");
}

TEST_F(CommandsTest, OneRecordingAtATime) {
    expect_error("stop_native_audio_recording_command", kNothingActive);
    expect_error("cancel_native_audio_recording_command", kNothingActive);

    // The lingering thread stretches the time between cancel's answer and the freeing of the slot
    // to about 500 ms, long enough to observe the two refusals that follow it.
    slow_worker_exit(500ms);
    start_ok(1);
    expect_error("start_native_audio_recording_command", kInProgress);
    EXPECT_EQ(call("cancel_native_audio_recording_command").json, "null");
    // The worker has not ended yet: the slot stays taken.
    expect_error("cancel_native_audio_recording_command", kShuttingDown);
    expect_error("start_native_audio_recording_command", kInProgress);
    // Freed by the join helper once the worker has ended.
    ASSERT_TRUE(eventually([&] { return call("start_native_audio_recording_command").ok; }, 10000ms));
    // The successful try inside the polling was a real start, so the slot is taken again, this
    // time by a new recording.
    expect_error("start_native_audio_recording_command", kInProgress);
}

TEST_F(CommandsTest, StopOrCancelWhileAStartBringsItsWorkerUp) {
    // The device stays in play() until the test has asked its questions.
    std::promise<void> open_play;
    FakeDevice slow = mic(speech());
    // A shared future is needed because the device is copied into the host's list, and a plain
    // future cannot be copied.
    slow.play_gate = open_play.get_future().share();
    host->set_devices({slow});
    std::optional<IpcAnswer> started;
    tovalo::testing::JoinedThread starting([&] { started = call("start_native_audio_recording_command"); },
                                           [&] { open_play.set_value(); });
    // A built stream means the start has its id and its worker is bringing the device up.
    EXPECT_TRUE(eventually([&] { return host->streams_built() == 1; }));
    // A start in progress has only reserved its id. Stop and cancel look for an active recording
    // and find none, whereas a second start is already refused by the reservation.
    expect_error("stop_native_audio_recording_command", kNothingActive);
    expect_error("cancel_native_audio_recording_command", kNothingActive);
    expect_error("start_native_audio_recording_command", kInProgress);
    open_play.set_value();
    // The join must come before the optional is read, since the other thread writes it.
    starting.join();
    ASSERT_TRUE(started && started->ok) << (started ? started->json : "none");
    EXPECT_EQ(nlohmann::json::parse(started->json)["recordingId"], 1);
}

// Fails a start in three ways: by timeout, by a refusing device and by an unknown device id. After
// them the slot must be empty and the numbering must have moved on.
TEST_F(CommandsTest, FailedStartsUseUpTheirIdsAndLeaveTheRecorderIdle) {
    FakeDevice slow = mic(speech());
    // Opening takes 400 ms against a startup bound of 50 ms, so the start gives up while the
    // device is still coming up.
    slow.play_delay = 400ms;
    host->set_devices({slow});
    backend->startup_bound = 50ms;
    expect_error("start_native_audio_recording_command",
                 AppError::internal_error("Timed out waiting for native audio recorder startup: timed out waiting on channel"));
    // Checked without polling: the stream has to be gone by the time the timeout is answered.
    EXPECT_EQ(host->live_streams(), 0);
    backend->startup_bound = 5s;

    FakeDevice refusing = mic(speech());
    refusing.play_error = "permission denied";
    host->set_devices({refusing});
    expect_error("start_native_audio_recording_command",
                 AppError::internal_error("Failed to start native audio recorder: Failed to start native audio input "
                                          "stream for 'Desk Mic': permission denied"));
    host->set_devices({mic(speech())});
    expect_error("start_native_audio_recording_command",
                 AppError::validation_error("Unknown input device id 'mic-9'. Available devices: mic-1 (Desk Mic)"),
                 R"({"deviceId":"mic-9"})");
    expect_error("stop_native_audio_recording_command", kNothingActive);
    // The three failures took ids 1, 2 and 3. The unknown device counts as well, so an id is
    // reserved before the device is looked up.
    start_ok(4);
}

TEST_F(CommandsTest, StopChecksTheCapturedAudio) {
    struct Case {
        std::vector<FakeBlock> blocks;
        AppError error;
    };
    // The first case delivers a block without samples, the second one with samples that are all
    // silent. Stop tells them apart by its message.
    const Case cases[] = {
        {{FakeBlock{std::vector<std::int16_t>{}}},
         AppError::validation_error("No audio was captured. Ensure microphone access is granted and input is available.")},
        {{testing::silence_i16_block(4800)},
         AppError::validation_error("No usable microphone signal was captured. Check the selected input, mute state, "
                                    "and system microphone permissions.")},
    };
    std::uint64_t id = 1;
    // The host counts blocks across recordings, so the target grows with each case: 1 for the
    // first, 2 for the second. Waiting for 1 again would return before the silent block arrived.
    std::size_t delivered = 0;
    for (const auto& [blocks, error] : cases) {
        SCOPED_TRACE(error.to_string());
        host->set_devices({mic(blocks)});
        start_ok(id);
        delivered += blocks.size();
        ASSERT_TRUE(host->wait_delivered(delivered, 5s));
        expect_error("stop_native_audio_recording_command", error);
        // A refused stop must leave nothing in the cache under its id, though the id is used up
        // and the next case starts with the following one.
        EXPECT_FALSE(stopped_audio_cache::load_stopped_native_audio(id));
        // Idle again at once.
        expect_error("stop_native_audio_recording_command", kNothingActive);
        ++id;
    }
}

// The worker finishes its work and replies to the stop, but its thread lingers 600 ms against a
// join bound of 50 ms. The stop reports the timeout, and the slot is left for the join helper to
// free.
TEST_F(CommandsTest, AWorkerThatOutlivesTheJoinBoundKeepsTheSlotUntilItEnds) {
    backend->timings.join_bound = 50ms;
    slow_worker_exit(600ms);
    start_ok(1);
    ASSERT_TRUE(host->wait_delivered(5, 5s));
    expect_error("stop_native_audio_recording_command",
                 AppError::internal_error("Timed out waiting for native audio recording worker shutdown."));
    expect_error("start_native_audio_recording_command", kInProgress);
    expect_error("cancel_native_audio_recording_command", kShuttingDown);
    ASSERT_TRUE(eventually([&] { return call("start_native_audio_recording_command").ok; }, 10000ms));
}

TEST_F(CommandsTest, AStopWithoutAReplyInTimeLeavesTheRecordingShuttingDown) {
    // ffmpeg never exits after its input ends: the worker's finish waits for
    // the encoder's bound, longer than the stop waits for its reply.
    backend->encoder = fake("--fake-output --fake-hang", 800ms);
    // Shorter than the encoder's 800 ms bound, so the stop runs out of patience first. The worker
    // ends later by itself, after which the polling below finds the slot free.
    backend->timings.stop_reply_bound = 100ms;
    start_ok(1);
    ASSERT_TRUE(host->wait_delivered(5, 5s));
    expect_error("stop_native_audio_recording_command",
                 AppError::internal_error("Timed out waiting for recording worker stop result: timed out waiting on channel"));
    expect_error("start_native_audio_recording_command", kInProgress);
    ASSERT_TRUE(eventually([&] { return call("start_native_audio_recording_command").ok; }));
    expect_error("start_native_audio_recording_command", kInProgress);
}

TEST_F(CommandsTest, AFailedTaskAnswersItsLabelAndAFailureUnderTheLockPoisonsTheRecorder) {
    // The recorder's own commands and a scripted body in the slot of another
    // subsystem's command, which this registry leaves free.
    ipc::CommandRegistry registry;
    commands::media::audio::native_recording::register_native_recording_commands(registry);
    ASSERT_TRUE(registry.set("explainer_list_command", ipc::SpawnedBody([](ipc::CommandContext) {
                                 return run_audio_command("stop native audio recording", []() -> Result<std::string> {
                                     // The variable looks unused but keeps the lock held while the
                                     // exception unwinds through it, which is what poisons the
                                     // recorder. Without it the lock would be released before the
                                     // throw and the later commands would work.
                                     auto recorder = MUST(recorder_state::lock_native_audio_recorder());
                                     throw std::runtime_error("worker state broke");
                                 });
                             })));
    install(std::move(registry));
    expect_error("explainer_list_command",
                 AppError::internal_error("Audio command task failed (stop native audio recording): worker state broke"));

    const auto poisoned = AppError::lock_poisoned("Failed to acquire native audio recorder state lock.");
    // Start is asked twice, first and last, to show that reporting the poisoned lock does not
    // clear it.
    for (const char* command : {"start_native_audio_recording_command", "stop_native_audio_recording_command",
                                "cancel_native_audio_recording_command", "start_native_audio_recording_command"})
        expect_error(command, poisoned);
    // The device list does not need the recorder.
    EXPECT_TRUE(call("list_audio_input_devices_command").ok);
}

TEST_F(CommandsTest, ListingErrorsReachThePage) {
    // An empty list and a failed listing are different errors: the first is a not-found error, the
    // second an internal one that carries the host's own text.
    host->set_devices({});
    expect_error("list_audio_input_devices_command", AppError::not_found_error("No input audio devices are available."));
    host->fail_listing("no sound server");
    expect_error("list_audio_input_devices_command",
                 AppError::internal_error("Failed to enumerate input audio devices: no sound server"));
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording
