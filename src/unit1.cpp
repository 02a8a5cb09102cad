#include "unit1.h"

TForm1::TForm1(std::string serviceUrl, QWidget *parent) : QWidget(parent), serviceUrl_(std::move(serviceUrl)) {
    setupUi(this);
}

TForm1::~TForm1() = default;

void TForm1::AppendLog(const std::string &) {}
void TForm1::btnConectarClick() {}
