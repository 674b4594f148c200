// Separable resampling: the horizontal pass first into an 8-bit intermediate,
// then the vertical pass. Weights are normalised per output sample.
#include "platform/image/image.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovalo::platform::image {
namespace {

// The run of source samples that feeds one output sample: weights[t] belongs to source index first
// + t, so the window has no gaps.
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// Triangle is a tent of radius 1. The other filter is a Lanczos window of radius 3, sinc(x) *
// sinc(x / 3) written as one fraction. That fraction is 0 / 0 at the centre, so tiny x returns the
// limit 1 before the division.
float kernel(Filter filter, float x) {
    x = std::fabs(x);
    if (filter == Filter::Triangle) return x < 1.0f ? 1.0f - x : 0.0f;
    if (x >= 3.0f) return 0.0f;
    if (x < 1e-6f) return 1.0f;
    const float px = std::numbers::pi_v<float> * x;
    return 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
}

std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t target, Filter filter) {
    const float ratio = static_cast<float>(source) / static_cast<float>(target);
    // When shrinking, the kernel is stretched by the ratio so that the source samples between two
    // output centres still count; when enlarging, it keeps its natural width.
    const float scale = std::max(1.0f, ratio);
    const float support = (filter == Filter::Triangle ? 1.0f : 3.0f) * scale;
    std::vector<Taps> all(target);
    for (std::uint32_t i = 0; i < target; ++i) {
        // Samples sit at pixel centres, hence the halves. Shrinking 4 to 2 with Triangle gives
        // ratio 2 and support 2; output 0 has its centre at 1.0 and takes sources 0 to 2 with
        // weights 0.75, 0.75 and 0.25, which are then divided by 1.75.
        const float centre = (static_cast<float>(i) + 0.5f) * ratio;
        const auto low = static_cast<std::int64_t>(std::floor(centre - support));
        const auto high = static_cast<std::int64_t>(std::ceil(centre + support));
        const std::int64_t first = std::clamp<std::int64_t>(low, 0, source - 1);
        const std::int64_t last = std::clamp<std::int64_t>(high, 0, source);
        Taps& taps = all[i];
        taps.first = static_cast<std::uint32_t>(first);
        float sum = 0.0f;
        // At least one tap is gathered, even if clamping leaves the window empty.
        for (std::int64_t s = first; s < std::max(last, first + 1); ++s) {
            const float w = kernel(filter, (static_cast<float>(s) + 0.5f - centre) / scale);
            taps.weights.push_back(w);
            sum += w;
        }
        // Weights that add up to zero cannot be normalised, so the sample nearest the centre is
        // taken alone.
        if (sum == 0.0f) {
            taps.weights.assign(1, 1.0f);
            taps.first = static_cast<std::uint32_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(centre), 0, source - 1));
        } else {
            // Dividing by the sum keeps flat areas at their value, also at the borders, where
            // clamping has cut part of the kernel off.
            for (auto& w : taps.weights) w /= sum;
        }
    }
    return all;
}

// Lanczos has negative lobes, so a sum can fall below 0 or rise above 255 next to a hard edge;
// without the clamp the narrowing cast would wrap it.
std::uint8_t to_sample(float value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0l, 255l)); }

} // namespace

Image resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter) {
    if (width == image.width && height == image.height) return image;
    const std::size_t c = image.channels;
    const auto columns = taps_for(image.width, width, filter);
    // The intermediate already has the target width but still the source height.
    Image wide{width, image.height, image.channels, std::vector<std::uint8_t>(std::size_t{width} * image.height * c)};
    std::vector<float> sums(c);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* row = image.pixels.data() + std::size_t{y} * image.width * c;
        std::uint8_t* out = wide.pixels.data() + std::size_t{y} * width * c;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Taps& taps = columns[x];
            std::fill(sums.begin(), sums.end(), 0.0f);
            const std::uint8_t* p = row + std::size_t{taps.first} * c;
            for (float w : taps.weights) {
                for (std::size_t k = 0; k < c; ++k) sums[k] += w * p[k];
                p += c;
            }
            for (std::size_t k = 0; k < c; ++k) out[std::size_t{x} * c + k] = to_sample(sums[k]);
        }
    }
    const auto rows = taps_for(image.height, height, filter);
    Image out{width, height, image.channels, std::vector<std::uint8_t>(std::size_t{width} * height * c)};
    const std::size_t stride = std::size_t{width} * c;
    std::vector<float> line(stride);
    for (std::uint32_t y = 0; y < height; ++y) {
        const Taps& taps = rows[y];
        std::fill(line.begin(), line.end(), 0.0f);
        // Whole rows are weighted and added into line, so memory is read in order instead of
        // column by column.
        for (std::size_t t = 0; t < taps.weights.size(); ++t) {
            const float w = taps.weights[t];
            const std::uint8_t* src = wide.pixels.data() + (taps.first + t) * stride;
            for (std::size_t i = 0; i < stride; ++i) line[i] += w * src[i];
        }
        std::uint8_t* dst = out.pixels.data() + y * stride;
        for (std::size_t i = 0; i < stride; ++i) dst[i] = to_sample(line[i]);
    }
    return out;
}

} // namespace tovalo::platform::image
