#include "support/https_service.h"
