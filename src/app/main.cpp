#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarvex");
    QMainWindow w;
    w.setWindowTitle("Tarvex");
    w.resize(800, 600);
    w.show();
    return app.exec();
}
