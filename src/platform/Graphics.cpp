/*
 * Decides whether OpenGL is drawn by hardware by making a throwaway context and asking it for its
 * renderer name. Whatever prevents the question from being answered counts as not accelerated.
 */
#include "platform/Graphics.h"

#include <QGuiApplication>
#include <QtGui/qtguiglobal.h>
#if QT_CONFIG(opengl)
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#endif

namespace platform {

bool isSoftwareRenderer(const QString& renderer) {
    const QString r = renderer.toLower();
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "software", "swiftshader"})
        if (r.contains(QLatin1String(name))) return true;
    return renderer.trimmed().isEmpty();
}

bool imageProcessingAccelerated() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return false;
#if QT_CONFIG(opengl)
    QOpenGLContext context;
    if (!context.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return false;
    // The name can be asked for only while the context is current, and it is copied before the
    // context is released. A null answer becomes an empty name, which isSoftwareRenderer takes for
    // software.
    const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    const QString renderer = name ? QString::fromLatin1(name) : QString();
    context.doneCurrent();
    return !isSoftwareRenderer(renderer);
#else
    return false;
#endif
}

} // namespace platform
