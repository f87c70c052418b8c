// Console events delivered as the signals velbo handles.
#pragma once

void install_console_signals();
