#include "client/client_context.h"

pthread_mutex_t mut_tqcmd;
pthread_mutex_t mut_stop_tqcmd;
