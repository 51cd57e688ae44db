#include "gateways/telconn.h"

int TELOPENREQUEST::Execute(APPINSTANCE*) { return 0; }

int TELUSERREQUEST::Execute(APPINSTANCE*) { return 0; }
