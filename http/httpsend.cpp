// Placeholder of the outbound dispatch until it lands: nothing goes to FTP.
#include "http/httpappl.h"

int HTTPAPPINSTANCE::ForwardToFtp(APPREQUEST*) { return 0; }
