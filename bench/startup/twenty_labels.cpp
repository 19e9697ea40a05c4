// The smallest Qt Widgets window worth comparing start-up against: twenty labels in a column, the
// default style and font. bench/startup_time.sh measures it beside the program.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    for (int i = 1; i <= 20; ++i)
        layout->addWidget(new QLabel(QStringLiteral("Label %1").arg(i)));
    window.show();
    return app.exec();
}
