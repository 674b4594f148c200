// giflib's decoder, opened on the first GIF read: start-up reads no image.
#include "platform/dl/on_demand.hpp"

#include <gif_lib.h>

namespace {

tovalo::platform::dl::OnDemandLibrary libgif(TOVALO_LIBGIF);

} // namespace

TOVALO_FORWARD(libgif, int, DGifCloseFile, (GifFileType * file, int* error), (file, error))
TOVALO_FORWARD(libgif, int, DGifExtensionToGCB,
               (const size_t length, const GifByteType* extension, GraphicsControlBlock* gcb),
               (length, extension, gcb))
TOVALO_FORWARD(libgif, int, DGifGetExtension, (GifFileType * file, int* code, GifByteType** extension),
               (file, code, extension))
TOVALO_FORWARD(libgif, int, DGifGetExtensionNext, (GifFileType * file, GifByteType** extension), (file, extension))
TOVALO_FORWARD(libgif, int, DGifGetImageDesc, (GifFileType * file), (file))
TOVALO_FORWARD(libgif, int, DGifGetLine, (GifFileType * file, GifPixelType* line, int length), (file, line, length))
TOVALO_FORWARD(libgif, int, DGifGetRecordType, (GifFileType * file, GifRecordType* type), (file, type))
TOVALO_FORWARD(libgif, GifFileType*, DGifOpen, (void* user, InputFunc read, int* error), (user, read, error))
TOVALO_FORWARD(libgif, const char*, GifErrorString, (int error), (error))
