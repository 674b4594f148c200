// giflib's decoder, opened on the first GIF read: start-up reads no image.
#include "platform/dl/libraries.hpp"

#include <gif_lib.h>

namespace dl = tovalo::platform::dl;

// Defines the giflib handle and forwards the decoding functions to it under their own names, so
// callers are written as if giflib were linked directly.
constinit dl::OnDemandLibrary dl::libgif(TOVALO_LIBGIF);

// DGifGetRecordType says what follows and so which calls are valid next: an image descriptor and
// then its lines, or an extension and then its further blocks until a null one. DGifOpen returns
// null on failure and stores a code that GifErrorString turns into text.
TOVALO_FORWARD(dl::libgif, int, DGifCloseFile, (GifFileType * file, int* error), (file, error))
TOVALO_FORWARD(dl::libgif, int, DGifExtensionToGCB,
               (const size_t length, const GifByteType* extension, GraphicsControlBlock* gcb),
               (length, extension, gcb))
TOVALO_FORWARD(dl::libgif, int, DGifGetExtension, (GifFileType * file, int* code, GifByteType** extension),
               (file, code, extension))
TOVALO_FORWARD(dl::libgif, int, DGifGetExtensionNext, (GifFileType * file, GifByteType** extension), (file, extension))
TOVALO_FORWARD(dl::libgif, int, DGifGetImageDesc, (GifFileType * file), (file))
TOVALO_FORWARD(dl::libgif, int, DGifGetLine, (GifFileType * file, GifPixelType* line, int length), (file, line, length))
TOVALO_FORWARD(dl::libgif, int, DGifGetRecordType, (GifFileType * file, GifRecordType* type), (file, type))
TOVALO_FORWARD(dl::libgif, GifFileType*, DGifOpen, (void* user, InputFunc read, int* error), (user, read, error))
TOVALO_FORWARD(dl::libgif, const char*, GifErrorString, (int error), (error))
