#!/usr/bin/env python3
"""Renders kesto.svg into the icon's PNG sizes (kesto.png 64 px, kesto-32.png,
kesto-16.png) that the program carries as resources. Run it in ui/ after
changing the drawing. Needs only the librsvg and cairo run-time libraries
(Debian: librsvg2-2, libcairo2), through ctypes."""
import ctypes

rsvg = ctypes.CDLL("librsvg-2.so.2")
cairo = ctypes.CDLL("libcairo.so.2")
rsvg.rsvg_handle_new_from_file.restype = ctypes.c_void_p
cairo.cairo_image_surface_create.restype = ctypes.c_void_p
cairo.cairo_create.restype = ctypes.c_void_p
CAIRO_FORMAT_ARGB32 = 0
DRAWING_SIZE = 64  # the SVG's view box

for size, name in ((64, b"kesto.png"), (32, b"kesto-32.png"), (16, b"kesto-16.png")):
    error = ctypes.c_void_p()
    handle = rsvg.rsvg_handle_new_from_file(b"kesto.svg", ctypes.byref(error))
    if not handle:
        raise SystemExit("cannot read kesto.svg")
    surface = ctypes.c_void_p(cairo.cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size))
    cr = ctypes.c_void_p(cairo.cairo_create(surface))
    scale = ctypes.c_double(size / DRAWING_SIZE)
    cairo.cairo_scale(cr, scale, scale)
    if not rsvg.rsvg_handle_render_cairo(ctypes.c_void_p(handle), cr):
        raise SystemExit("cannot render kesto.svg")
    cairo.cairo_surface_write_to_png(surface, name)
    cairo.cairo_destroy(cr)
    cairo.cairo_surface_destroy(surface)
    print(name.decode())
