#include "platform/udpserver.h"
