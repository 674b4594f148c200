// giflib's decoder, opened on the first GIF read: start-up reads no image.
#include "platform/dl/on_demand.hpp"

#include <gif_lib.h>

namespace {

tovalo::platform::dl::OnDemandLibrary gif("libgif.so.7");

} // namespace

TOVALO_FORWARD(gif, int, DGifCloseFile, (GifFileType * file, int* error), (file, error))
TOVALO_FORWARD(gif, int, DGifExtensionToGCB,
               (const size_t length, const GifByteType* extension, GraphicsControlBlock* gcb),
               (length, extension, gcb))
TOVALO_FORWARD(gif, int, DGifGetExtension, (GifFileType * file, int* code, GifByteType** extension),
               (file, code, extension))
TOVALO_FORWARD(gif, int, DGifGetExtensionNext, (GifFileType * file, GifByteType** extension), (file, extension))
TOVALO_FORWARD(gif, int, DGifGetImageDesc, (GifFileType * file), (file))
TOVALO_FORWARD(gif, int, DGifGetLine, (GifFileType * file, GifPixelType* line, int length), (file, line, length))
TOVALO_FORWARD(gif, int, DGifGetRecordType, (GifFileType * file, GifRecordType* type), (file, type))
TOVALO_FORWARD(gif, GifFileType*, DGifOpen, (void* user, InputFunc read, int* error), (user, read, error))
TOVALO_FORWARD(gif, const char*, GifErrorString, (int error), (error))
