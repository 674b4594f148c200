// The raster codecs on images made by the libraries themselves.
#include "platform/image/image.hpp"

#include "support/cpu_time.hpp"
#include "support/heap_peak.hpp"
#include "support/image_fixtures.hpp"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovalo::platform::image {
namespace {

namespace fixtures = testing::images;

// The expected header values are compared twice, first with read_info and then with decode, so a
// caller may size its buffers from the header before paying for a decode.
TEST(ImageFormats, DetectedByContentAndSizedFromTheHeader) {
    struct Case {
        std::string name;
        fixtures::Bytes bytes;
        ImageFormat format;
        ImageInfo info;
    };
    // Info lists width, height, channels and bytes per sample. The GIF row expects the 40 x 30
    // canvas rather than its 10 x 10 frame, and four channels because uncovered canvas needs
    // alpha. The animated WebP row expects four channels as well.
    const std::vector<Case> cases = {
        {"png rgb", fixtures::png({.width = 30, .height = 20, .channels = 3}), ImageFormat::Png, {30, 20, 3, 1}},
        {"png grey alpha 16-bit", fixtures::png({.width = 5, .height = 4, .channels = 2, .bit_depth = 16}),
         ImageFormat::Png, {5, 4, 2, 2}},
        {"jpeg grey", fixtures::jpeg({.width = 17, .height = 9, .channels = 1}), ImageFormat::Jpeg, {17, 9, 1, 1}},
        {"jpeg rgb", fixtures::jpeg({.width = 8, .height = 12}), ImageFormat::Jpeg, {8, 12, 3, 1}},
        {"gif", fixtures::gif(40, 30, {{.width = 10, .height = 10}}), ImageFormat::Gif, {40, 30, 4, 1}},
        {"webp", fixtures::webp_still(21, 11, false), ImageFormat::WebP, {21, 11, 3, 1}},
        {"webp alpha", fixtures::webp_still(21, 11, true), ImageFormat::WebP, {21, 11, 4, 1}},
        {"webp animation", fixtures::webp_animation(16, 8, 2), ImageFormat::WebP, {16, 8, 4, 1}},
        {"bmp", fixtures::bmp(7, 3), ImageFormat::Bmp, {7, 3, 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(detect_format(c.bytes), c.format);
        auto info = read_info(c.format, c.bytes);
        ASSERT_TRUE(info) << info.error().detail();
        EXPECT_EQ(info->width, c.info.width);
        EXPECT_EQ(info->height, c.info.height);
        EXPECT_EQ(info->channels, c.info.channels);
        EXPECT_EQ(info->bytes_per_sample, c.info.bytes_per_sample);
        auto decoded = decode(c.format, c.bytes, 1 << 20);
        ASSERT_TRUE(decoded) << decoded.error().detail();
        EXPECT_EQ(decoded->width, c.info.width);
        EXPECT_EQ(decoded->height, c.info.height);
        EXPECT_EQ(decoded->channels, c.info.channels);
        // The count leaves out bytes_per_sample: the 16-bit grey and alpha PNG must come out as 5
        // * 4 * 2 = 40 single bytes, not 80. Widening the width first keeps the product in size_t.
        EXPECT_EQ(decoded->pixels.size(), std::size_t{c.info.width} * c.info.height * c.info.channels);
        // One byte under the decoded size is refused before decoding.
        EXPECT_FALSE(decode(c.format, c.bytes, c.info.decoded_bytes() - 1));
    }
    const std::string text = "plain text, not an image";
    // Unknown content is an empty result, not an error, so a caller can tell "not an image" from
    // "a damaged image".
    EXPECT_EQ(detect_format({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}), std::nullopt);
    auto truncated = fixtures::png({.width = 30, .height = 20});
    // The PNG signature and header chunk take 8 + 25 = 33 bytes, so a cut at 40 leaves a whole
    // header and only 7 bytes of the next chunk. Decoding has to fail on the missing data, not on
    // the header.
    truncated.resize(40);
    EXPECT_FALSE(decode(ImageFormat::Png, truncated, 1 << 20));
}

TEST(ImageMetadata, OrientationFromEachCarrier) {
    EXPECT_EQ(read_orientation(ImageFormat::Jpeg, fixtures::jpeg({.width = 4, .height = 2, .orientation = 6})), Orientation{6});
    // A file without an orientation reads as 1, the upright value, so callers can apply the result
    // without a special case.
    EXPECT_EQ(read_orientation(ImageFormat::Jpeg, fixtures::jpeg({.width = 4, .height = 2})), Orientation{1});
    EXPECT_EQ(read_orientation(ImageFormat::Png, fixtures::png({.width = 4, .height = 2, .orientation = 3})), Orientation{3});
    EXPECT_EQ(read_orientation(ImageFormat::WebP, fixtures::webp_still(4, 2, false, 8)), Orientation{8});
    EXPECT_EQ(exif_orientation(fixtures::exif_block(5, false)), 5);
    // Orientations run from 1 to 8. A value outside that range, here 9, falls back to 1, and so
    // does the block cut short below: bad metadata must not make an image unusable.
    EXPECT_EQ(exif_orientation(fixtures::exif_block(9)), 1);
    auto cut = fixtures::exif_block(6);
    cut.resize(15);
    EXPECT_EQ(exif_orientation(cut), 1);
}

TEST(ImageMetadata, IccProfilesRoundTripAndSuitTheirImage) {
    const auto rgb = fixtures::icc_profile("RGB ");
    const auto grey = fixtures::icc_profile("GRAY");
    EXPECT_EQ(read_icc_profile(ImageFormat::Png, fixtures::png({.width = 2, .height = 2, .icc = rgb})).value(), rgb);
    EXPECT_EQ(read_icc_profile(ImageFormat::Jpeg, fixtures::jpeg({.width = 2, .height = 2, .icc = rgb})).value(), rgb);
    // A missing profile is a success holding an empty profile; calling value() here relies on
    // that. An error is kept for files that cannot be read.
    EXPECT_TRUE(read_icc_profile(ImageFormat::Png, fixtures::png({.width = 2, .height = 2})).value().empty());

    // 3 x 2 pixels of 3 channels need 18 bytes. The pixel values do not matter, since only the
    // embedded profile is read back.
    const Image image{3, 2, 3, std::vector<std::uint8_t>(18, 9)};
    auto png = encode_png(image, rgb);
    ASSERT_TRUE(png);
    EXPECT_EQ(read_icc_profile(ImageFormat::Png, *png).value(), rgb);
    auto jpeg = encode_jpeg(image, 90, rgb);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(read_icc_profile(ImageFormat::Jpeg, *jpeg).value(), rgb);

    // Alpha does not count towards the match: an RGB profile suits 3 or 4 channels and a grey one
    // suits 1 or 2.
    EXPECT_TRUE(icc_profile_suits(rgb, 3));
    EXPECT_TRUE(icc_profile_suits(rgb, 4));
    EXPECT_TRUE(icc_profile_suits(grey, 1));
    EXPECT_TRUE(icc_profile_suits(grey, 2));
    EXPECT_FALSE(icc_profile_suits(grey, 3));
    EXPECT_FALSE(icc_profile_suits(rgb, 1));
    // The colour space signature of an ICC profile occupies bytes 16 to 19, so 20 is the shortest
    // length that holds it whole, and 19 must be refused without reading past the end.
    EXPECT_FALSE(icc_profile_suits(fixtures::icc_profile("RGB ", 19), 3));
    EXPECT_TRUE(icc_profile_suits(fixtures::icc_profile("RGB ", 20), 3));
}

TEST(ImageTransforms, OrientationsStandTheImageUpright) {
    // 3 x 2, one grey sample per pixel: row 0 is 1 2 3, row 1 is 4 5 6.
    const Image source{3, 2, 1, {1, 2, 3, 4, 5, 6}};
    struct Case {
        Orientation orientation;
        std::uint32_t width;
        std::vector<std::uint8_t> pixels;
    };
    // Orientations 5 to 8 swap the axes, so the 3 x 2 source becomes 2 wide. For 6, a clockwise
    // quarter turn, each output row is a source column read from the bottom up: 4 1, then 5 2,
    // then 6 3.
    const std::vector<Case> cases = {
        {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
        {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
        {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.orientation));
        const auto out = apply_orientation(source, c.orientation);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.pixels, c.pixels);
    }
}

TEST(ImageTransforms, ResamplingGivesTheExactSizeAndKeepsFlatColour) {
    Image flat{40, 30, 3, {}};
    for (std::size_t i = 0; i < 40 * 30; ++i) flat.pixels.insert(flat.pixels.end(), {200, 100, 50});
    for (auto filter : {Filter::Lanczos3, Filter::Triangle}) {
        // The sizes shrink both axes by unlike factors (4 and 30/7), collapse the image to one
        // pixel, and enlarge it by 2 and 1.5, which brings in the edge handling of each filter.
        for (auto [w, h] : {std::pair{10u, 7u}, {1u, 1u}, {80u, 45u}}) {
            const auto out = resize(flat, w, h, filter);
            ASSERT_EQ(out.width, w);
            ASSERT_EQ(out.height, h);
            ASSERT_EQ(out.pixels.size(), std::size_t{w} * h * 3);
            // Exact equality holds only if the weights for each output pixel sum to one after
            // rounding. Lanczos3 has negative weights, so a sum slightly off would shift a flat
            // colour, and 200 would come back as 199 or 201.
            for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
                ASSERT_EQ(out.pixels[i], 200);
                ASSERT_EQ(out.pixels[i + 1], 100);
                ASSERT_EQ(out.pixels[i + 2], 50);
            }
        }
    }
}

TEST(ImageAnimations, GifFramesAreComposedByDisposal) {
    // Frame 1 fills the screen red; frame 2 draws green in the left half and
    // is disposed to the background; frame 3 is transparent everywhere.
    const auto bytes = fixtures::gif(4, 2,
                                     {{.width = 4, .height = 2, .colour = 1},
                                      {.width = 2, .height = 2, .colour = 2, .disposal = DISPOSE_BACKGROUND},
                                      {.width = 4, .height = 2, .colour = 3, .transparent = 3}});
    auto reader = open_animation(ImageFormat::Gif, bytes);
    ASSERT_TRUE(reader) << reader.error().detail();
    EXPECT_EQ((*reader)->canvas_width(), 4u);
    std::vector<Image> frames;
    // next_frame has three outcomes: an error, a success holding nothing at the end of the
    // animation, and a success holding a frame. The outer result must be checked before the inner
    // one is looked at.
    for (;;) {
        auto frame = (*reader)->next_frame();
        ASSERT_TRUE(frame) << frame.error().detail();
        if (!*frame) break;
        frames.push_back(std::move(**frame));
    }
    ASSERT_EQ(frames.size(), 3u);
    // Reads the four RGBA bytes of column x in row 0. They are widened to int so that a failure
    // prints numbers, not characters.
    auto pixel = [](const Image& image, int x) { return std::vector<int>(image.pixels.begin() + x * 4, image.pixels.begin() + x * 4 + 4); };
    EXPECT_EQ(pixel(frames[0], 0), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(frames[1], 0), (std::vector<int>{0, 255, 0, 255}));
    // Frame 2 covers only columns 0 and 1, so column 3 still shows the red of frame 1: a frame is
    // the composed canvas, not just the part that was drawn.
    EXPECT_EQ(pixel(frames[1], 3), (std::vector<int>{255, 0, 0, 255}));
    // Disposal takes effect after frame 2 has been handed out and before frame 3 is drawn. It
    // clears the left half to transparent, and frame 3 adds nothing, so column 0 is empty while
    // column 3 stays red.
    EXPECT_EQ(pixel(frames[2], 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixel(frames[2], 3), (std::vector<int>{255, 0, 0, 255}));

    const auto corrupt = fixtures::corrupt_gif_frame(bytes, 1);
    // Opening succeeds although a later frame is damaged. The first frame is still delivered, and
    // the error appears only when the damaged one, index 1, is reached.
    auto broken = open_animation(ImageFormat::Gif, corrupt);
    ASSERT_TRUE(broken);
    EXPECT_TRUE((*broken)->next_frame());
    EXPECT_FALSE((*broken)->next_frame());
}

TEST(ImageAnimations, WebPFramesAndRefusals) {
    const auto bytes = fixtures::webp_animation(16, 8, 3);
    auto reader = open_animation(ImageFormat::WebP, bytes);
    ASSERT_TRUE(reader);
    int count = 0;
    for (;;) {
        auto frame = (*reader)->next_frame();
        ASSERT_TRUE(frame) << frame.error().detail();
        if (!*frame) break;
        EXPECT_EQ((*frame)->width, 16u);
        ++count;
    }
    EXPECT_EQ(count, 3);
    const auto png = fixtures::png({.width = 2, .height = 2});
    // Content of another format is refused when opening, unlike a damaged frame, which is reported
    // by next_frame.
    EXPECT_FALSE(open_animation(ImageFormat::WebP, png));
    EXPECT_FALSE(open_animation(ImageFormat::Gif, png));
}

TEST(ImageRefusals, EmptyInputIsRefusedByEveryReader) {
    // A default span has a null pointer as well as zero length, so a reader must check the size
    // before it touches the data or passes it to a codec library.
    const std::span<const std::uint8_t> empty;
    for (const auto format : {ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Gif, ImageFormat::WebP, ImageFormat::Bmp}) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_FALSE(read_info(format, empty));
        EXPECT_FALSE(decode(format, empty, 1 << 20));
    }
    for (const auto format : {ImageFormat::Gif, ImageFormat::WebP}) EXPECT_FALSE(open_animation(format, empty));
    auto gif = decode(ImageFormat::Gif, empty, 1 << 20);
    ASSERT_FALSE(gif);
    // The exact text pins the refusal to the emptiness of the input instead of some later parsing
    // error.
    EXPECT_EQ(gif.error().detail(), "GIF is empty");
}

void append_be32(fixtures::Bytes& out, std::uint32_t value) {
    // PNG stores integers with the highest byte first: 13 becomes 0, 0, 0, 13. The cast keeps the
    // low eight bits after each shift.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// 64 bytes: the signature, a 1 x 1 RGB header, then a chunk of `type` whose
// length field claims 2^31 - 1 bytes and whose data ends with the file.
fixtures::Bytes png_claiming_a_huge_chunk(std::string_view type) {
    fixtures::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    fixtures::Bytes ihdr = {'I', 'H', 'D', 'R'};
    append_be32(ihdr, 1);
    append_be32(ihdr, 1);
    // Bit depth 8 and colour type 2, which is RGB, then zeros for compression, filter and
    // interlace. With the two sizes this makes the 13 data bytes declared below.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    append_be32(out, 13);
    out.insert(out.end(), ihdr.begin(), ihdr.end());
    // A PNG checksum covers the chunk type and data but not the length, which is why both sit in
    // one buffer. It has to be right here, or a reader could stop at the header and never meet the
    // chunk under test.
    append_be32(out, static_cast<std::uint32_t>(crc32(0, ihdr.data(), static_cast<uInt>(ihdr.size()))));
    // This is the largest length PNG allows. A larger one would be invalid in itself and would not
    // exercise the comparison with the file size.
    append_be32(out, 0x7fffffff);
    out.insert(out.end(), type.begin(), type.end());
    const std::string_view data = "Comment";
    out.insert(out.end(), data.begin(), data.end());
    // The header ends at byte 33, the chunk's length and type at 41 and the text at 48, so 16
    // filler bytes complete the file. No checksum follows.
    out.resize(64, 'x');
    return out;
}

// libpng allocates a chunk's buffer at its declared length before reading
// it: the text chunks, and eXIf, which the orientation reads, each claimed
// 2 GiB of a 64-byte file. Every reader refuses such a file at once.
TEST(ImageRefusals, AChunkClaimingMoreThanTheFileCostsNothing) {
    using Reader = std::function<bool(std::span<const std::uint8_t>)>;
    // The entry points return different types, so each is reduced to whether it succeeded.
    const std::vector<std::pair<std::string, Reader>> readers = {
        {"info", [](auto bytes) { return read_info(ImageFormat::Png, bytes).has_value(); }},
        {"icc", [](auto bytes) { return read_icc_profile(ImageFormat::Png, bytes).has_value(); }},
        {"orientation", [](auto bytes) { return read_orientation(ImageFormat::Png, bytes).has_value(); }},
        {"decode", [](auto bytes) { return decode(ImageFormat::Png, bytes, 1 << 20).has_value(); }},
    };
    for (const std::string_view type : {"tEXt", "zTXt", "iTXt", "eXIf"}) {
        const auto bytes = png_claiming_a_huge_chunk(type);
        ASSERT_EQ(bytes.size(), 64u);
        for (const auto& [name, reader] : readers) {
            SCOPED_TRACE(std::string(type) + " through " + name);
            // Starts as true so that the check below fails if the reader is never run.
            bool read = true;
            const auto cpu_before = testing::thread_cpu_time();
            // The reader runs inside the measurement and passes its result out through the
            // captured variable. The 4 MiB limit below leaves room for codec state yet is 512
            // times smaller than the claimed length.
            const auto peak = testing::peak_heap_bytes_of([&] { read = reader(bytes); });
            const auto cpu = testing::thread_cpu_time() - cpu_before;
            EXPECT_FALSE(read);
            // The test build counts every allocation (AddressSanitizer's hooks).
            if (peak) EXPECT_LT(*peak, std::size_t{4} << 20);
            // Time is taken as CPU time of this thread, so a busy machine does not count against
            // the limit.
            EXPECT_LT(cpu, std::chrono::milliseconds(500));
        }
    }
}

// Every row of a GIF frame is decoded, also those outside the canvas: a
// frame may have no more pixels than its canvas.
TEST(ImageRefusals, GifFrameLargerThanItsCanvas) {
    // The limit given to decode cannot catch this file: a 1 x 1 canvas decodes to 4 bytes, while
    // the frame holds 16 million pixels. The frame has to be compared with the canvas.
    const auto huge = fixtures::gif(1, 1, {{.width = 4000, .height = 4000}});
    auto still = decode(ImageFormat::Gif, huge, 1 << 20);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().detail(), "GIF frame of 4000x4000 pixels is larger than its 1x1 canvas");
    auto frames = open_animation(ImageFormat::Gif, huge);
    // The animation still opens, because the frame's size is judged when that frame is asked for.
    ASSERT_TRUE(frames);
    EXPECT_FALSE((*frames)->next_frame());

    // The same canvas area in another shape, and a frame partly outside, are clipped as before.
    const auto turned = decode(ImageFormat::Gif, fixtures::gif(2, 3, {{.width = 3, .height = 2, .colour = 2}}), 1 << 20);
    ASSERT_TRUE(turned) << turned.error().detail();
    // A 3 x 2 frame and a 2 x 3 canvas both have 6 pixels, so the frame is accepted although its
    // third column falls outside. The first pixel is the frame's green.
    EXPECT_EQ(std::vector<int>(turned->pixels.begin(), turned->pixels.begin() + 4), (std::vector<int>{0, 255, 0, 255}));
    const auto shifted =
        decode(ImageFormat::Gif, fixtures::gif(4, 4, {{.left = 2, .top = 2, .width = 4, .height = 4, .colour = 3}}), 1 << 20);
    ASSERT_TRUE(shifted) << shifted.error().detail();
    // The frame starts at 2, 2, so only its top left 2 x 2 pixels land on the canvas. Index 62 is
    // the blue sample of the last pixel, at 3, 3; index 3 is the alpha of the first pixel, which
    // the frame never reaches.
    EXPECT_EQ(shifted->pixels[(3 * 4 + 3) * 4 + 2], 255);
    EXPECT_EQ(shifted->pixels[3], 0);
}

// A progressive JPEG whose last scan is written again and again: each copy
// is a pass over the whole image.
fixtures::Bytes with_last_scan_repeated(fixtures::Bytes jpeg, int copies) {
    std::size_t sos = 0;
    // Keeps the last start-of-scan marker found. Compressed data cannot imitate one, since JPEG
    // writes a zero after an 0xFF data byte.
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos = i;
    // The end marker is taken to be the last two bytes, so the input must have nothing after it.
    const std::size_t eoi = jpeg.size() - 2;
    const fixtures::Bytes scan(jpeg.begin() + static_cast<std::ptrdiff_t>(sos), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
    fixtures::Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi));
    // The copies come on top of the scan already present, so zero copies give back the same file.
    // They go before the end marker, where a decoder still expects scans.
    for (int i = 0; i < copies; ++i) out.insert(out.end(), scan.begin(), scan.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(eoi), jpeg.end());
    return out;
}

int scan_count(const fixtures::Bytes& jpeg) {
    int scans = 0;
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) scans += jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA;
    return scans;
}

TEST(ImageRefusals, ProgressiveJpegScansAreBounded) {
    const auto progressive = fixtures::jpeg({.width = 512, .height = 512, .progressive = true});
    const int scans = scan_count(progressive);
    ASSERT_GT(scans, 1);
    // Being strictly below the bound ensures that at least one copy is added next. A fixture with
    // 10 scans would get 54 copies to reach 64.
    ASSERT_LT(scans, kMaxJpegScans);
    const auto at_bound = with_last_scan_repeated(progressive, kMaxJpegScans - scans);
    ASSERT_EQ(scan_count(at_bound), kMaxJpegScans);
    // 512 x 512 pixels of 3 channels are 768 KiB, far below the 64 MiB limit, so any refusal in
    // this test comes from the scan count and not from the size.
    auto decoded = decode(ImageFormat::Jpeg, at_bound, 64 << 20);
    ASSERT_TRUE(decoded) << decoded.error().detail();
    EXPECT_EQ(decoded->width, 512u);

    // One scan past the bound shows that the bound itself is the last accepted count; 2,000 shows
    // that a far larger count gives the same error.
    for (const int total : {kMaxJpegScans + 1, 2'000}) {
        auto refused = decode(ImageFormat::Jpeg, with_last_scan_repeated(progressive, total - scans), 64 << 20);
        ASSERT_FALSE(refused) << total;
        EXPECT_EQ(refused.error().detail(), "JPEG has more than 64 scans");
    }
}

TEST(ImageBmp, HostileHeadersAreRefused) {
    const auto good = fixtures::bmp(5, 4);
    // Each call patches a fresh copy of the valid file, so a case breaks one header field and its
    // refusal can be traced to that field.
    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        auto copy = good;
        std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
        return copy;
    };
    auto truncated = good;
    truncated.resize(good.size() - 1);
    // Offsets count from the start of the file and values are little-endian: 10 is the pixel
    // offset, here 65535, 14 the header size, one more than the usual 40, 18 the width, 28 the bit
    // depth and 30 the compression.
    const std::vector<std::pair<std::string, fixtures::Bytes>> cases = {
        {"truncated pixels", truncated},
        {"run-length compression", with(30, {1, 0, 0, 0})},
        {"zero width", with(18, {0, 0, 0, 0})},
        {"pixel offset beyond the file", with(10, {0xff, 0xff, 0, 0})},
        {"unknown header size", with(14, {41, 0, 0, 0})},
        {"bit depth 2", with(28, {2, 0})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decode(ImageFormat::Bmp, bytes, 1 << 20));
    }
    // Height negative: rows stored top-down.
    auto top_down = with(22, {0xfc, 0xff, 0xff, 0xff});
    // The patched height is -4 and the stored pixel bytes are unchanged, so both files decode to
    // the same rows in opposite order.
    auto up = decode(ImageFormat::Bmp, top_down, 1 << 20);
    auto down = decode(ImageFormat::Bmp, good, 1 << 20);
    ASSERT_TRUE(up && down);
    EXPECT_EQ(up->height, 4u);
    // A decoded row is 5 * 3 = 15 bytes. The row stored first is the top one when the height is
    // negative and the bottom one otherwise.
    EXPECT_TRUE(std::equal(up->pixels.begin(), up->pixels.begin() + 15, down->pixels.end() - 15));
}

} // namespace
} // namespace tovalo::platform::image
