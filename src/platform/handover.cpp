#include "platform/handover.h"
