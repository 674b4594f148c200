/*
 * Checks how the host's devices become the list the page shows, and how a choice from that list
 * leads back to a device. Identifiers come from the device itself or are built from its name,
 * configuration and position, and both listing and capture have to arrive at the same ones. A
 * request is first resolved against the list, then the device is looked up again by identifier for
 * capture, when it may have gone. The fake host's devices, default and listing failure are set by
 * each test, so no real hardware is involved.
 */
#include "commands/media/audio/native_recording/audio_input_device.hpp"
#include "commands/media/audio/native_recording/devices/audio_devices.hpp"

#include "support/fake_audio_host.hpp"

#include <gtest/gtest.h>

namespace tovalo::commands::media::audio::native_recording::devices {
namespace {

using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using testing::FakeAudioHost;
using testing::FakeDevice;

// Leaves the configuration at the fake's default, which shows up in fallback identifiers as
// "i16-1ch-48000hz". A null id stands for a device that has none of its own.
FakeDevice device(std::optional<std::string> id, std::string name) {
    FakeDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
}

// Letters are lowered, and each run of other characters becomes one dash, with none kept at either
// end: "(hw:0,0)" ends as "hw-0-0". Bytes outside ASCII count as other characters, so the two
// bytes of an accented letter give a single dash between "a" and "z". If nothing is left, a fixed
// word is used.
TEST(SanitizeDeviceIdSegment, KeepsLowerCaseLettersAndDigitsAndJoinsTheRestWithOneDash) {
    const std::pair<std::string, std::string> cases[] = {
        {"HDA Intel PCH: ALC3246 Analog (hw:0,0)", "hda-intel-pch-alc3246-analog-hw-0-0"},
        {"Äpfel", "pfel"},
        {"***", "input-device"},
        {"", "input-device"},
        {"  USB   Mic  ", "usb-mic"},
        {"a\xC3\xA9z", "a-z"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_device_id_segment(input), expected) << input;
}

TEST(StableDeviceIdentifier, OwnIdentifierUnlessBlankThenFallbackFromNameConfigurationAndOrdinal) {
    // An identifier of the device's own is passed on unchanged, surrounding spaces included;
    // blanks are only looked at to decide whether there is one.
    FakeDevice own = device("  hw:CARD=PCH ", "x");
    EXPECT_EQ(stable_device_identifier(*FakeAudioHost({own}).devices()->front(), 1, "x"), "  hw:CARD=PCH ");

    // A blank id is treated like a missing one. The fallback joins the sanitized name, sample
    // format, channels, rate and ordinal, here 2.
    FakeDevice blank = device(" ", "USB Mic");
    blank.config = StreamConfig{1, 48000, SampleFormat::I16};
    EXPECT_EQ(stable_device_identifier(*FakeAudioHost({blank}).devices()->front(), 2, "USB Mic"),
              "usb-mic-i16-1ch-48000hz-fallback-2");

    FakeDevice unreadable = device(std::nullopt, "USB Mic");
    // When the configuration cannot be read, its part is left out and name and ordinal still make
    // an identifier.
    unreadable.config = std::unexpected(std::string("busy"));
    EXPECT_EQ(stable_device_identifier(*FakeAudioHost({unreadable}).devices()->front(), 2, "USB Mic"),
              "usb-mic-fallback-2");
}

// Ordinals count input devices only. The playback device is skipped without using a number, so the
// unnamed device, fourth from the host, becomes "Input Device 3". A blank name and a name that
// cannot be read get the same kind of replacement.
TEST(EnumerateInputDevices, NamesOrdinalsDefaultsAndPlaybackOnlyDevices) {
    FakeDevice playback = device("out", "Speakers");
    playback.input = false;
    FakeDevice unnamed = device("c", "   ");
    FakeDevice broken_name = device("d", "x");
    broken_name.name = std::unexpected(std::string("gone"));
    FakeAudioHost host({device("a", "Mic A"), playback, device("b", "Mic B"), unnamed, broken_name},
                       device("b", "Mic B"));
    auto listed = enumerate_input_devices(host);
    ASSERT_TRUE(listed) << listed.error().to_string();
    const std::vector<ResolvedInputDevice> expected = {
        {"a", "Mic A", false}, {"b", "Mic B", true}, {"c", "Input Device 3", false}, {"d", "Input Device 4", false}};
    EXPECT_EQ(*listed, expected);
}

TEST(EnumerateInputDevices, ExactlyOneDefaultAlways) {
    // No system default: the first device.
    FakeAudioHost none({device("a", "A"), device("b", "B")});
    auto listed = enumerate_input_devices(none);
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)[0].is_default);
    EXPECT_FALSE((*listed)[1].is_default);

    // A default without an identifier of its own ends in "fallback-0" and so
    // never matches a listed device.
    FakeDevice idless = device(std::nullopt, "Mic");
    // The default is given ordinal 0 while listed devices count from 1, so "fallback-0" equals
    // neither "fallback-1" nor "fallback-2". With no match the mark goes to the first device, as
    // it does when there is no default at all.
    FakeAudioHost fallback({idless, idless}, idless);
    listed = enumerate_input_devices(fallback);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_TRUE((*listed)[0].is_default);
    EXPECT_FALSE((*listed)[1].is_default);
    // Equal names and configurations still give different identifiers.
    EXPECT_EQ((*listed)[0].id, "mic-i16-1ch-48000hz-fallback-1");
    EXPECT_EQ((*listed)[1].id, "mic-i16-1ch-48000hz-fallback-2");

    // Two devices reporting the default's identifier: only the first is marked.
    FakeAudioHost twice({device("x", "One"), device("x", "Two")}, device("x", "One"));
    listed = enumerate_input_devices(twice);
    ASSERT_TRUE(listed);
    EXPECT_TRUE((*listed)[0].is_default);
    EXPECT_FALSE((*listed)[1].is_default);
}

// A host with nothing but playback devices gives an error, not an empty list, so a successful
// result has at least one device.
TEST(EnumerateInputDevices, FailuresOfTheHost) {
    FakeDevice playback = device("out", "Speakers");
    playback.input = false;
    FakeAudioHost only_playback({playback});
    auto listed = enumerate_input_devices(only_playback);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), AppError::not_found_error("No input audio devices are available."));

    FakeAudioHost failing({device("a", "A")});
    failing.fail_listing("card vanished");
    listed = enumerate_input_devices(failing);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), AppError::internal_error("Failed to enumerate input audio devices: card vanished"));
}

// No request, a blank one and the word "default" all choose the default device, and spaces around
// a request are ignored. The word is case-sensitive: "Default" is looked up as an identifier and
// fails.
TEST(ResolveInputDevice, DefaultWordsBlanksTrimmingAndUnknownIdentifiers) {
    FakeAudioHost host({device("a", "Mic A"), device("b", "Mic B")}, device("b", "Mic B"));
    const std::pair<std::optional<std::string>, std::string> found[] = {
        {std::nullopt, "b"}, {"", "b"}, {"   ", "b"}, {"default", "b"}, {"  default  ", "b"}, {" a ", "a"}, {"a", "a"},
    };
    for (const auto& [requested, id] : found) {
        auto resolved = resolve_input_device(host, requested);
        ASSERT_TRUE(resolved) << requested.value_or("<none>");
        EXPECT_EQ(resolved->id, id) << requested.value_or("<none>");
    }
    for (const std::string requested : {"Default", "  zz  "}) {
        auto resolved = resolve_input_device(host, requested);
        ASSERT_FALSE(resolved);
        // The message quotes the request after trimming, so "  zz  " appears as "zz".
        const std::string trimmed = requested == "Default" ? "Default" : "zz";
        EXPECT_EQ(resolved.error(),
                  AppError::validation_error("Unknown input device id '" + trimmed +
                                             "'. Available devices: a (Mic A), b (Mic B)"));
    }
}

TEST(ResolveCaptureInputDeviceById, FindsByTheSameIdentifiersAndReportsVanishedDevices) {
    FakeDevice idless = device(std::nullopt, "Mic");
    // The device without an id is second in the list and so answers to ordinal 2. Such an
    // identifier holds only while the device keeps its place among the inputs.
    FakeAudioHost host({device("a", "A"), idless});
    auto found = resolve_capture_input_device_by_id(host, "mic-i16-1ch-48000hz-fallback-2");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*(*found)->name(), "Mic");

    auto chosen = resolve_input_device(host, "a");
    ASSERT_TRUE(chosen);
    // Takes the chosen device away between resolving and capturing. The lookup must report it by
    // id and not fall back to the remaining microphone.
    host.set_devices({idless});
    auto gone = resolve_capture_input_device_by_id(host, chosen->id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Input device 'a' is no longer available for recording.");

    host.fail_listing("busy");
    gone = resolve_capture_input_device_by_id(host, "a");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Failed to enumerate input audio devices: busy");
}

// Compares the raw text, which fixes the member order and the escaping of quotes in device names.
TEST(ListAudioInputDevices, RecordsInOrderAsTheInterfaceReadsThem) {
    FakeAudioHost host({device("a", "Mic \"A\""), device("b", "Mic B")}, device("b", "Mic B"));
    auto listed = list_audio_input_devices(host);
    ASSERT_TRUE(listed);
    EXPECT_EQ(to_json_text(*listed),
              R"([{"id":"a","name":"Mic \"A\"","isDefault":false},{"id":"b","name":"Mic B","isDefault":true}])");
    host.set_devices({});
    EXPECT_EQ(list_audio_input_devices(host).error().to_string(), "Not found: No input audio devices are available.");
}

} // namespace
} // namespace tovalo::commands::media::audio::native_recording::devices
