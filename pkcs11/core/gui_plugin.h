// The PIN dialog helper: a script beside the module ("<module path>_pin.py", or the compiled
// "_pin.pyc") run under the interpreter of the setting pininterpreter= (absolute; default
// /usr/bin/python3). It shows the dialog and answers on its standard output: "1" for OK, one
// separator, then the typed words separated by blanks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*gui_request_fn)(int kind, char* answer1, int answer1Size, char* answer2,
                              int answer2Size, int* flagOut);
typedef int (*gui_message_fn)(int number);

typedef struct GUI_PLUGIN {
    long reserved; /* 0 */
    gui_request_fn request;
    gui_message_fn message;
} GUI_PLUGIN;

/* Path of the helper found by the last successful load_extplg. */
extern char szModulePath[256];

/* The helper's function table when the helper exists, else null. */
GUI_PLUGIN* load_extplg(void);
void free_extplg(void);

/* kind 3 unblock the PIN, 4 change the PIN, 5 change the PUK, else ask for the PIN. On OK the
   first word goes to answer2 (two-word kinds, when given) and the next to answer1, each only when
   it fits its buffer with a NUL; *flagOut = 0; 1 is returned. Otherwise 0 and the buffers are left
   as they were. */
int gui_Request(int kind, char* answer1, int answer1Size, char* answer2, int answer2Size,
                int* flagOut);
/* Shows message number; 1 when the user confirmed. */
int gui_Message(int number);
/* No window manager call brings a process to the front here: does nothing. */
void set_front_process(int pid, int pauseMs);

#ifdef __cplusplus
}
#endif
