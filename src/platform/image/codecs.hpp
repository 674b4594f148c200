// The decoders and encoders of each format, behind image.hpp.
#pragma once

#include "platform/image/image.hpp"

namespace tovalo::platform::image::detail {

Result<ImageInfo> png_info(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> png_icc(std::span<const std::uint8_t> bytes);
Result<Orientation> png_orientation(std::span<const std::uint8_t> bytes);
Result<Image> png_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes);

Result<ImageInfo> jpeg_info(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> jpeg_icc(std::span<const std::uint8_t> bytes);
Result<Orientation> jpeg_orientation(std::span<const std::uint8_t> bytes);
Result<Image> jpeg_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes);

Result<ImageInfo> gif_info(std::span<const std::uint8_t> bytes);
Result<std::unique_ptr<AnimationReader>> gif_open(std::span<const std::uint8_t> bytes);

Result<ImageInfo> webp_info(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> webp_icc(std::span<const std::uint8_t> bytes);
Result<Orientation> webp_orientation(std::span<const std::uint8_t> bytes);
Result<Image> webp_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes);
Result<std::unique_ptr<AnimationReader>> webp_open(std::span<const std::uint8_t> bytes);

Result<ImageInfo> bmp_info(std::span<const std::uint8_t> bytes);
Result<Image> bmp_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes);

// The refusal every decoder gives before allocating an oversized buffer.
AppError decoded_size_refused(std::uint64_t needed, std::uint64_t limit);
// Bytes of `count` elements of `size`, refusing what does not fit in memory.
Result<std::size_t> buffer_size(std::uint64_t count, std::uint64_t size);

// The steps that the libpng and libjpeg readers share: `Reader` has open(),
// info(), read_pixels(Image&) and error().
template <class Reader>
Result<ImageInfo> info_with(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    if (!reader.open()) return Err(AppError::processing(reader.error()));
    return reader.info();
}

template <class Reader>
Result<Image> decode_with(std::span<const std::uint8_t> bytes, std::uint64_t max_decoded_bytes) {
    Reader reader(bytes);
    if (!reader.open()) return Err(AppError::processing(reader.error()));
    const auto info = reader.info();
    if (info.decoded_bytes() > max_decoded_bytes) return Err(decoded_size_refused(info.decoded_bytes(), max_decoded_bytes));
    Image image;
    image.pixels.resize(TRY(buffer_size(std::uint64_t{info.width} * info.height, info.channels)));
    if (!reader.read_pixels(image)) return Err(AppError::processing(reader.error()));
    return image;
}

} // namespace tovalo::platform::image::detail
