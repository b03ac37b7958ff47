#include "QtDialogPresenter.h"
