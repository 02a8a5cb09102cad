#include "platform/fileio.h"
