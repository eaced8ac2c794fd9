#pragma once
// The hover timer of a server-list entry: after the pointer enters or leaves the entry it ticks
// every 50 ms, steps Value towards 7 (entry under the pointer) or 0, has the list repainted on
// every tick and switches itself off at the end. It reaches its entry only through the main
// window (ServerListHost) by Number.
#include <QString>
#include <QTimer>

class FadeTimer : public QTimer {
public:
    // Stores both and sets the period to 50 ms; does not start the timer.
    FadeTimer(const QString& type, qint64 number, QObject* parent = nullptr);

    qint64 Value = 0; // 0..7
    QString Type;     // Keyword::Navigator for a server-list entry
    qint64 Number = 0;

    void Event_Action(); // one tick
    void Run();          // repeating; a running timer keeps running
    void Stop();
    bool ButtonActive(); // the host's ButtonActive(Number) for a navigator timer, else False
    void ButtonDraw();   // the host's DrawButton(Number) for a navigator timer
};
