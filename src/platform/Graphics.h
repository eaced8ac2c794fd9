#pragma once
// What the machine's graphics can do.
#include <QString>

namespace platform {

// Whether image processing runs on graphics hardware. Linux has no system image-processing
// service; the answer is whether an OpenGL context with a hardware renderer can be made: False
// on the offscreen and minimal platforms, without OpenGL, and for a software renderer
// (llvmpipe, softpipe, swrast, SwiftShader).
bool imageProcessingAccelerated();
// Whether an OpenGL renderer name names a software renderer (an empty name counts as one).
bool isSoftwareRenderer(const QString& renderer);

} // namespace platform
