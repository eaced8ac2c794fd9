#pragma once
// The framework's page panel (pages shown one at a time) and separator line.
#include "widgets/ControlEvents.h"

#include <QFrame>
#include <QStackedWidget>

namespace widgets {

// Pages numbered from 0. Events: Open, Change (the page shown changed).
class PagePanel : public QStackedWidget, public ControlEvents {
public:
    explicit PagePanel(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("PagePanel"); }
    QWidget* widget() override { return this; }

    qint64 PanelCount() const { return count(); }
    void SetPanelCount(qint64 n); // adds or removes pages at the end
    qint64 Value() const { return currentIndex(); }
    void SetValue(qint64 page);       // OutOfBoundsException outside the pages
    QWidget* Page(qint64 page) const; // OutOfBoundsException outside the pages
};

// A horizontal line. Events: Open.
class Separator : public QFrame, public ControlEvents {
public:
    explicit Separator(QWidget* parent = nullptr);
    QString className() const override { return QStringLiteral("Separator"); }
    QWidget* widget() override { return this; }
};

} // namespace widgets
