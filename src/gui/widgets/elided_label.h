#pragma once

// A one-line label for names and paths of any length: it shows as much of
// the text as fits, with "…" where it is cut, and the whole text in its
// tooltip. It never asks for more width than a few characters, so a long path
// cannot push the window off the screen. Interface thread only.

#include <QLabel>

namespace tw::gui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();

    QString full_;
    Qt::TextElideMode mode_;
};

}  // namespace tw::gui
