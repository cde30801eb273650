#pragma once

#include <QString>
#include <QWidget>

namespace kelvara::app
{

// The sculpting canvas: a lit clay ball on the document background, with the name of the
// object last added to the scene.
class CanvasWidget : public QWidget
{
    Q_OBJECT
public:
    explicit CanvasWidget(QWidget *parent = nullptr);
    void SetCaption(const QString &caption);
    QString Caption() const { return m_caption; }
    QSize sizeHint() const override { return QSize(640, 480); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
};

} // namespace kelvara::app
