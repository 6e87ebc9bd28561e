// The common dialogs. Message, profile and store dialogs finish at once; the
// save-data list becomes the menu's choice list with each save's title,
// subtitle, date and icon; text entry becomes the menu's text field, or
// finishes at once with `TOVI_IME_TEXT`. Games poll the status every frame.
// Driven from the game's threads only and without a lock; the menu side runs
// on the library's window thread and is reached only through its entry points.
#include "runner/dialogs.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runner/gpu_entry.h"
#include "runner/guest_copy.h"
#include "runner/savedata.h"

namespace {

struct dialog {
  const char *name;
  uint32_t initialized;
  int32_t status;
  int32_t result;
};

dialog msg_dialog = {"MsgDialog", 0, 0, 0};
dialog save_dialog = {"SaveDataDialog", 0, 0, 0};
dialog profile_dialog = {"NpProfileDialog", 0, 0, 0};
dialog commerce_dialog = {"NpCommerceDialog", 0, 0, 0};

enum { MAX_SAVES = 32, NAME_BYTES = 32, LABEL_BYTES = 200, PICTURE_BYTES = 720 };

struct save_list_state {
  int32_t mode;
  int32_t cancelled;
  uint64_t user_data;
  char names[MAX_SAVES][NAME_BYTES];
  uint32_t name_count;
  bool new_item;
  bool list_open;
} save_state;

void list_cancelled();

// Kept while the choice list is open.
char labels[MAX_SAVES + 1][LABEL_BYTES];
char pictures[MAX_SAVES + 1][PICTURE_BYTES];

struct text_entry_state {
  bool open;
  std::atomic<bool> finished;
  int32_t end_status;
  uint16_t *buffer;  // the guest's
  uint32_t capacity;
} ime_state;

template <typename T>
T field(const uint8_t *record, size_t offset) {
  T value;
  memcpy(&value, record + offset, sizeof value);
  return value;
}

void completed_line(const char *name) {
  printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", name);
}

void progress_line(const char *name) {
  printf("Runtime: %s progress bar opened (runs until closed)\n", name);
}

// --- every dialog ----------------------------------------------------------

int32_t common_initialize() { return 0; }

int32_t dialog_initialize(dialog &d) {
  if (d.initialized) return DIALOG_ALREADY_INITIALIZED;
  d.initialized = 1;
  d.status = DIALOG_INITIALIZED;
  d.result = 0;
  return 0;
}

int32_t dialog_terminate(dialog &d) {
  if (!d.initialized) return DIALOG_NOT_INITIALIZED;
  d.initialized = 0;
  d.status = DIALOG_NONE;
  return 0;
}

int32_t dialog_close(dialog &d) {
  if (d.status != DIALOG_RUNNING) return DIALOG_NOT_RUNNING;
  d.status = DIALOG_FINISHED;
  return 0;
}

int32_t progress_value(dialog &d, int32_t target) {
  if (d.status != DIALOG_RUNNING) return DIALOG_NOT_RUNNING;
  return target != 0 ? DIALOG_BAD_PARAMETER : 0;
}

int32_t open_at_once(dialog &d) {
  if (!d.initialized) return DIALOG_NOT_INITIALIZED;
  completed_line(d.name);
  d.status = DIALOG_FINISHED;
  d.result = 1;
  return 0;
}

int32_t msg_initialize() { return dialog_initialize(msg_dialog); }
int32_t save_initialize() { return dialog_initialize(save_dialog); }
int32_t profile_initialize() { return dialog_initialize(profile_dialog); }
int32_t commerce_initialize() { return dialog_initialize(commerce_dialog); }
int32_t msg_terminate() { return dialog_terminate(msg_dialog); }
// A list still shown when the game terminates or closes the dialog is no
// longer polled: its later answer would otherwise finish the dialog again or
// report a save the user never chose. Closed by the game, it counts as
// cancelled.
int32_t save_terminate() {
  const int32_t result = dialog_terminate(save_dialog);
  if (result == 0) save_state.list_open = false;
  return result;
}
int32_t profile_terminate() { return dialog_terminate(profile_dialog); }
int32_t commerce_terminate() { return dialog_terminate(commerce_dialog); }
int32_t msg_status() { return msg_dialog.status; }
int32_t profile_status() { return profile_dialog.status; }
int32_t commerce_status() { return commerce_dialog.status; }
int32_t msg_close() { return dialog_close(msg_dialog); }
int32_t save_close() {
  const int32_t result = dialog_close(save_dialog);
  if (result == 0 && save_state.list_open) {
    save_state.list_open = false;
    list_cancelled();
  }
  return result;
}
int32_t msg_progress_value(int32_t target, uint32_t) { return progress_value(msg_dialog, target); }
int32_t save_progress_value(int32_t target, uint32_t) {
  return progress_value(save_dialog, target);
}
int32_t profile_open(const void *) { return open_at_once(profile_dialog); }
int32_t commerce_open(const void *) { return open_at_once(commerce_dialog); }
int32_t save_ready() { return 1; }

int32_t profile_result(int32_t *out) {
  const int32_t zero = 0;
  if (out != nullptr) guest_copy_out(out, &zero, sizeof zero);
  return 0;
}

// --- message dialog ----------------------------------------------------------

int32_t msg_open(const void *parameter) {
  if (parameter == nullptr) return DIALOG_NULL_ARGUMENT;
  if (!msg_dialog.initialized) return DIALOG_NOT_INITIALIZED;
  uint8_t record[60];
  if (!guest_copy_in(record, parameter, sizeof record)) return DIALOG_NULL_ARGUMENT;
  if (field<int32_t>(record, 56) == 2) {
    progress_line(msg_dialog.name);
    msg_dialog.status = DIALOG_RUNNING;
    msg_dialog.result = 0;
  } else {
    completed_line(msg_dialog.name);
    msg_dialog.status = DIALOG_FINISHED;
    msg_dialog.result = 1;
  }
  return 0;
}

int32_t msg_result(void *out) {
  if (msg_dialog.status != DIALOG_FINISHED) return DIALOG_NOT_FINISHED;
  const int32_t record[2] = {0, msg_dialog.result};
  if (out == nullptr || !guest_copy_out(out, record, sizeof record)) return DIALOG_NULL_ARGUMENT;
  return 0;
}

// --- save-data dialog ------------------------------------------------------

const char *list_title(int32_t display_type) {
  return display_type == 1 ? "Save game" : display_type == 2 ? "Load game" : "Delete save";
}

void make_label(const char *name, char *label) {
  savedata_param param;
  if (runtime_savedata_param(1, name, &param) != 0) {
    snprintf(label, LABEL_BYTES, "%s", name);
    return;
  }
  param.title[sizeof param.title - 1] = '\0';
  param.subtitle[sizeof param.subtitle - 1] = '\0';
  char when[32] = "";
  const time_t modified = static_cast<time_t>(param.modification_time);
  tm local;
  if (localtime_r(&modified, &local) != nullptr)
    strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
  snprintf(label, LABEL_BYTES, "%.60s\n%.60s%s%s", param.title[0] ? param.title : name,
           param.subtitle, param.subtitle[0] ? "\n" : "", when);
}

int32_t save_open(const void *parameter) {
  if (parameter == nullptr) return DIALOG_NULL_ARGUMENT;
  if (!save_dialog.initialized) return DIALOG_NOT_INITIALIZED;
  uint8_t record[120];
  if (!guest_copy_in(record, parameter, sizeof record)) return DIALOG_NULL_ARGUMENT;
  memset(&save_state, 0, sizeof save_state);
  save_state.mode = field<int32_t>(record, 52);
  save_state.user_data = field<uint64_t>(record, 112);
  const int32_t display_type = field<int32_t>(record, 56);
  const void *items = field<const void *>(record, 72);
  if (items != nullptr) {
    uint8_t item_record[40];
    if (!guest_copy_in(item_record, items, sizeof item_record)) return DIALOG_NULL_ARGUMENT;
    const char *names = field<const char *>(item_record, 16);
    const uint32_t count = field<uint32_t>(item_record, 24);
    save_state.new_item = field<const void *>(item_record, 32) != nullptr;
    for (uint32_t i = 0; names != nullptr && i < count && save_state.name_count < MAX_SAVES; ++i) {
      char name[NAME_BYTES];
      if (!guest_text_prefix(name, NAME_BYTES - 1, names + static_cast<size_t>(i) * NAME_BYTES))
        break;
      if (name[0] != '\0') memcpy(save_state.names[save_state.name_count++], name, NAME_BYTES);
    }
  }
  if (save_state.mode == 5) {
    progress_line(save_dialog.name);
    save_dialog.status = DIALOG_RUNNING;
    save_dialog.result = 0;
    return 0;
  }
  if (save_state.mode != 1) {
    completed_line(save_dialog.name);
    save_dialog.status = DIALOG_FINISHED;
    save_dialog.result = 1;
    return 0;
  }
  const char *title = list_title(display_type);
  if (save_state.name_count == 0 && !save_state.new_item) {
    printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no saves, cancelled");
    save_state.cancelled = 1;
    save_dialog.status = DIALOG_FINISHED;
    return 0;
  }
  const char *item_texts[MAX_SAVES + 1];
  const char *item_pictures[MAX_SAVES + 1];
  int count = 0;
  if (save_state.new_item) {
    snprintf(labels[count], LABEL_BYTES, "%s", "New save");
    item_texts[count] = labels[count];
    item_pictures[count++] = nullptr;
  }
  for (uint32_t i = 0; i < save_state.name_count; ++i, ++count) {
    make_label(save_state.names[i], labels[count]);
    item_texts[count] = labels[count];
    const bool icon =
        runtime_savedata_icon(1, save_state.names[i], pictures[count], PICTURE_BYTES) == 0;
    item_pictures[count] = icon ? pictures[count] : nullptr;
  }
  const bool shown = tovigpu_choice_begin != nullptr &&
                     tovigpu_choice_begin(title, item_texts, item_pictures, count, 0) == 1;
  if (!shown) {
    printf("Runtime: SaveDataDialog list (%s): %s\n", title, "no window, cancelled");
    save_state.cancelled = 1;
    save_dialog.status = DIALOG_FINISHED;
    return 0;
  }
  printf("Runtime: SaveDataDialog list (%s): %d entries shown\n", title, count);
  save_state.list_open = true;
  save_dialog.status = DIALOG_RUNNING;
  return 0;
}

void list_cancelled() {
  save_state.cancelled = 1;
  printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
}

int32_t save_status() {
  if (!save_state.list_open) return save_dialog.status;
  const int answer = tovigpu_choice_poll != nullptr ? tovigpu_choice_poll() : -2;
  if (answer == -1) return save_dialog.status;
  save_state.list_open = false;
  save_dialog.status = DIALOG_FINISHED;
  const int offered = static_cast<int>(save_state.name_count) + (save_state.new_item ? 1 : 0);
  if (answer < 0 || answer >= offered) {
    list_cancelled();
    return save_dialog.status;
  }
  const int index = answer - (save_state.new_item ? 1 : 0);
  if (index < 0) {
    save_state.names[0][0] = '\0';
    if (save_state.name_count > 0) save_state.name_count = 1;
  } else {
    memmove(save_state.names[0], save_state.names[index], NAME_BYTES);
    save_state.name_count = 1;
  }
  printf("Runtime: SaveDataDialog list: %s%s\n", "chose ",
         save_state.names[0][0] ? save_state.names[0] : "new save");
  return save_dialog.status;
}

int32_t save_result(void *out) {
  if (save_dialog.status != DIALOG_FINISHED) return DIALOG_NOT_FINISHED;
  uint8_t record[40];
  if (out == nullptr || !guest_copy_in(record, out, sizeof record)) return DIALOG_NULL_ARGUMENT;
  const int32_t head[3] = {save_state.mode, save_state.cancelled, save_state.cancelled ? 0 : 1};
  if (!guest_copy_out(out, head, sizeof head) ||
      !guest_copy_out(static_cast<uint8_t *>(out) + 32, &save_state.user_data, 8))
    return DIALOG_NULL_ARGUMENT;
  char name[NAME_BYTES] = {};
  if (!save_state.cancelled && save_state.name_count > 0)
    snprintf(name, sizeof name, "%s", save_state.names[0]);
  if (char *name_buffer = field<char *>(record, 16))
    if (!guest_copy_out(name_buffer, name, sizeof name)) return DIALOG_NULL_ARGUMENT;
  void *param_out = field<void *>(record, 24);
  savedata_param param;
  if (param_out != nullptr && name[0] != '\0' && runtime_savedata_param(1, name, &param) == 0 &&
      !guest_copy_out(param_out, &param, sizeof param))
    return DIALOG_NULL_ARGUMENT;
  return 0;
}

// --- text entry --------------------------------------------------------------

// A guest UTF-16 text of at most `limit` units into units (limit + 1).
void read_units(const uint16_t *guest, size_t limit, uint16_t *units) {
  size_t n = 0;
  while (guest != nullptr && n < limit && guest_copy_in(&units[n], guest + n, 2) && units[n] != 0)
    ++n;
  units[n] = 0;
}

void ime_complete(int32_t cancelled, const char *text) {
  if (!cancelled) {
    uint16_t units[513];
    const size_t limit = ime_state.capacity < 512 ? ime_state.capacity : 512;
    const size_t n = dialog_utf8_to_utf16(text, units, limit);
    guest_copy_out(ime_state.buffer, units, (n + 1) * sizeof units[0]);
  }
  ime_state.end_status = cancelled ? 1 : 0;
  ime_state.open = false;
  ime_state.finished.store(true, std::memory_order_release);
  if (cancelled)
    printf("Runtime: ImeDialog %s%s%s\n", "cancelled", "", "");
  else
    printf("Runtime: ImeDialog %s%s%s\n", "text: ", text, "");
}

int32_t ime_init(const void *parameter) {
  uint8_t record[80];
  if (parameter == nullptr || !guest_copy_in(record, parameter, sizeof record))
    return IME_BAD_PARAMETER;
  const uint32_t max_length = field<uint32_t>(record, 36);
  uint16_t *buffer = field<uint16_t *>(record, 40);
  // A buffer the guest may not write could never receive the text: the
  // longest answer (the maximum length, at most 512 units) and its 0 unit
  // must fit.
  const size_t longest = (max_length < 512 ? max_length : 512) + 1;
  if (buffer == nullptr || max_length == 0 || !guest_writable(buffer, longest * sizeof *buffer))
    return IME_BAD_PARAMETER;
  if (ime_state.open) return IME_BUSY;
  ime_state.open = true;
  ime_state.finished.store(false, std::memory_order_relaxed);
  ime_state.end_status = 0;
  ime_state.buffer = buffer;
  ime_state.capacity = max_length;
  uint16_t units[513];
  char initial[512], title[256];
  read_units(buffer, max_length < 512 ? max_length : 512, units);
  dialog_utf16_to_utf8(units, 512, initial, sizeof initial);
  read_units(field<const uint16_t *>(record, 72), 128, units);
  dialog_utf16_to_utf8(units, 128, title, sizeof title);
  if (const char *scripted = getenv("TOVI_IME_TEXT")) {
    ime_complete(0, scripted);
    return 0;
  }
  if (initial[0] == '\0') {
    const char *user = getenv("TOVI_USER_NAME");
    snprintf(initial, sizeof initial, "%s", user != nullptr && user[0] ? user : "Redezu");
  }
  if (tovigpu_text_input_begin != nullptr &&
      tovigpu_text_input_begin(initial, title[0] ? title : "Text") == 1) {
    printf(
        "Runtime: ImeDialog opened: shown on screen; keyboard Enter or Cross accepts, Esc or "
        "Circle cancels\n");
    return 0;
  }
  ime_complete(0, initial);
  return 0;
}

int32_t ime_status() {
  if (ime_state.open) {
    char text[512] = "";
    const int state =
        tovigpu_text_input_poll != nullptr ? tovigpu_text_input_poll(text, sizeof text) : 2;
    if (state == 1)
      ime_complete(0, text);
    else if (state == 2)
      ime_complete(1, text);
    else
      return 1;
  }
  return ime_state.finished.load(std::memory_order_acquire) ? 2 : 0;
}

int32_t ime_result(int32_t *out) {
  if (!ime_state.finished.load(std::memory_order_acquire)) return IME_NOT_FINISHED;
  if (out == nullptr || !guest_copy_out(out, &ime_state.end_status, sizeof *out))
    return IME_BAD_PARAMETER;
  return 0;
}

int32_t ime_clear() {
  ime_state.open = false;
  ime_state.finished.store(false, std::memory_order_relaxed);
  ime_state.end_status = 0;
  ime_state.buffer = nullptr;
  ime_state.capacity = 0;
  return 0;
}

const runtime_function dialog_functions[] = {
    {"sceCommonDialogInitialize", runtime_host(common_initialize)},
    {"sceMsgDialogInitialize", runtime_host(msg_initialize)},
    {"sceSaveDataDialogInitialize", runtime_host(save_initialize)},
    {"sceNpProfileDialogInitialize", runtime_host(profile_initialize)},
    {"sceNpCommerceDialogInitialize", runtime_host(commerce_initialize)},
    {"sceMsgDialogTerminate", runtime_host(msg_terminate)},
    {"sceSaveDataDialogTerminate", runtime_host(save_terminate)},
    {"sceNpProfileDialogTerminate", runtime_host(profile_terminate)},
    {"sceNpCommerceDialogTerminate", runtime_host(commerce_terminate)},
    {"sceMsgDialogUpdateStatus", runtime_host(msg_status)},
    {"sceMsgDialogGetStatus", runtime_host(msg_status)},
    {"sceNpProfileDialogUpdateStatus", runtime_host(profile_status)},
    {"sceNpCommerceDialogUpdateStatus", runtime_host(commerce_status)},
    {"sceMsgDialogOpen", runtime_host(msg_open)},
    {"sceNpProfileDialogOpen", runtime_host(profile_open)},
    {"sceNpCommerceDialogOpen", runtime_host(commerce_open)},
    {"sceMsgDialogClose", runtime_host(msg_close)},
    {"sceSaveDataDialogClose", runtime_host(save_close)},
    {"sceMsgDialogProgressBarSetValue", runtime_host(msg_progress_value)},
    {"sceSaveDataDialogProgressBarSetValue", runtime_host(save_progress_value)},
    {"sceMsgDialogGetResult", runtime_host(msg_result)},
    {"sceNpProfileDialogGetResult", runtime_host(profile_result)},
    {"sceSaveDataDialogIsReadyToDisplay", runtime_host(save_ready)},
    {"sceSaveDataDialogOpen", runtime_host(save_open)},
    {"sceSaveDataDialogUpdateStatus", runtime_host(save_status)},
    {"sceSaveDataDialogGetStatus", runtime_host(save_status)},
    {"sceSaveDataDialogGetResult", runtime_host(save_result)},
    {"sceImeDialogInit", runtime_host(ime_init)},
    {"sceImeDialogGetStatus", runtime_host(ime_status)},
    {"sceImeDialogGetResult", runtime_host(ime_result)},
    {"sceImeDialogTerm", runtime_host(ime_clear)},
    {"sceImeDialogAbort", runtime_host(ime_clear)},
};
static_assert(sizeof dialog_functions / sizeof dialog_functions[0] == 32);

}  // namespace

void dialog_utf16_to_utf8(const uint16_t *units, size_t limit, char *out, size_t size) {
  size_t n = 0;
  for (size_t i = 0; i < limit && units[i] != 0 && size - n >= 5; ++i) {
    uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < limit && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[n++] = static_cast<char>(0xC0 | c >> 6);
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[n++] = static_cast<char>(0xE0 | c >> 12);
      out[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[n++] = static_cast<char>(0xF0 | c >> 18);
      out[n++] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (size > 0) out[n < size ? n : size - 1] = '\0';
}

size_t dialog_utf8_to_utf16(const char *text, uint16_t *out, size_t limit) {
  const auto *p = reinterpret_cast<const uint8_t *>(text);
  size_t n = 0;
  while (*p != 0 && n < limit) {
    const uint8_t lead = *p++;
    uint32_t c = lead;
    if (lead >= 0x80) {
      const int more = lead >= 0xC0 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : 3;
      c = lead & (more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07);
      for (int k = 0; k < more && *p >= 0x80 && *p <= 0xBF; ++k) c = c << 6 | (*p++ & 0x3F);
    }
    if (c < 0x10000) {
      out[n++] = static_cast<uint16_t>(c);
    } else {
      if (n + 2 > limit) break;
      c -= 0x10000;
      out[n++] = static_cast<uint16_t>(0xD800 + (c >> 10));
      out[n++] = static_cast<uint16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  out[n] = 0;
  return n;
}

size_t dialog_table_size(void) { return sizeof dialog_functions / sizeof dialog_functions[0]; }
const runtime_function *dialog_table(void) { return dialog_functions; }
