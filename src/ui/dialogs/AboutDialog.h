#pragma once
// The About box: the product picture, the program's name with version and build number, a link
// to the maker's home page and the copyright line, on a small white box without border. A press
// on the box closes it. At most one exists: ui::AboutDialog() answers it.
#include <QWidget>

class MediumStatic;
class SmallStatic;
namespace FormBuilder {
class Form;
}
namespace widgets {
class Canvas;
class Separator;
} // namespace widgets

class AboutDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int DesignWidth = 500;
    static constexpr int DesignHeight = 223;

    // Builds the box, runs Event_Open and shows it. Use ui::AboutDialog() instead.
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

    void Layout();
    void CreateControls();
    void _CreateControls0();

    SmallStatic* CopyRightTx() const;
    SmallStatic* WebTx() const;
    MediumStatic* VersionTx() const;
    widgets::Separator* Line4() const;
    widgets::Canvas* splashCanvas() const;

    bool WebTx_MouseDown(qint64 x, qint64 y);
    void WebTx_MouseExit();
    void WebTx_MouseEnter();
    void splashCanvas_Paint(QPainter& g);

    bool Event_MouseDown(qint64 x, qint64 y);
    void Event_Open();

    // "Vantorel Server Vuzevav 8.8.2 (<build>)".
    static QString VersionText(qint64 build);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    FormBuilder::Form* form_ = nullptr;
};

namespace ui {
// The open About box, or a new one (which shows itself).
::AboutDialog& AboutDialog();
} // namespace ui
