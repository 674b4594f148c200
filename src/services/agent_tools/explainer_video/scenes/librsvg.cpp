// librsvg's functions, opened on the first drawing (platform/dl): the program
// draws SVG nowhere else, and its pages need not be mapped at every start.
#include "services/agent_tools/explainer_video/scenes/librsvg.hpp"

#include <librsvg/rsvg.h>

namespace scenes = tovalo::services::agent_tools::explainer_video::scenes;

// constinit makes the compiler prove that this object is initialised from a constant, so it is
// ready before any dynamic initialiser of the program runs.
constinit tovalo::platform::dl::OnDemandLibrary scenes::librsvg(TOVALO_LIBRSVG);

// These are the five librsvg functions render.cpp calls, and parse_tree asks `librsvg.require()`
// to succeed before it reaches the first of them. Return type and parameters repeat the
// declarations in rsvg.h, and the last list passes the parameters on in the same order, so a
// change to one list has to be made in the other.
TOVALO_FORWARD(scenes::librsvg, RsvgHandle*, rsvg_handle_new_from_data,
               (const guint8* data, gsize data_len, GError** error), (data, data_len, error))
TOVALO_FORWARD(scenes::librsvg, void, rsvg_handle_set_dpi, (RsvgHandle * handle, double dpi), (handle, dpi))
TOVALO_FORWARD(scenes::librsvg, gboolean, rsvg_handle_get_intrinsic_size_in_pixels,
               (RsvgHandle * handle, gdouble* out_width, gdouble* out_height), (handle, out_width, out_height))
TOVALO_FORWARD(scenes::librsvg, void, rsvg_handle_get_intrinsic_dimensions,
               (RsvgHandle * handle, gboolean* out_has_width, RsvgLength* out_width, gboolean* out_has_height,
                RsvgLength* out_height, gboolean* out_has_viewbox, RsvgRectangle* out_viewbox),
               (handle, out_has_width, out_width, out_has_height, out_height, out_has_viewbox, out_viewbox))
TOVALO_FORWARD(scenes::librsvg, gboolean, rsvg_handle_render_document,
               (RsvgHandle * handle, cairo_t* cr, const RsvgRectangle* viewport, GError** error),
               (handle, cr, viewport, error))
