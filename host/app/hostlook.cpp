#include "hostlook.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace kelvara::app
{

// Sculpting applications are dark, so the artwork stands out; so is this one.
void ApplyHostLook()
{
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QColor window(0x2b, 0x2d, 0x31);
    const QColor greyedText(0x80, 0x80, 0x80);
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Base, QColor(0x1f, 0x21, 0x24));
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, QColor(0x1f, 0x21, 0x24));
    palette.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Text, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Button, QColor(0x35, 0x38, 0x3d));
    palette.setColor(QPalette::ButtonText, QColor(0xe6, 0xe6, 0xe6));
    palette.setColor(QPalette::Highlight, QColor(0xd9, 0x7a, 0x3b));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    palette.setColor(QPalette::Link, QColor(0xf0, 0x9a, 0x50));
    palette.setColor(QPalette::Disabled, QPalette::Text, greyedText);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, greyedText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, greyedText);
    // setColor(role, ...) fills every group alike. A greyed field that holds no text (a
    // password, never kept between runs) shows its state by its background alone.
    palette.setColor(QPalette::Disabled, QPalette::Base, window);
    palette.setColor(QPalette::Disabled, QPalette::Button, window);
    QApplication::setPalette(palette);
}

} // namespace kelvara::app
