#include "clients/client_key.h"
