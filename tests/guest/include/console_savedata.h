/* The console records and functions of the save-data library that save-data
   guests call. */
#pragma once

#include "guest.h"

/* Fixes by hand the layout of the records that pass between a guest and the save-data calls, so
   field order and widths are part of the interface and the pad members hold later fields at their
   offsets. A mount hands back a mount_result, whose mount_point string is what the unmount,
   parameter and icon calls take. */
typedef struct {
  int32_t user_id, pad;
  const char *title;
  const char *name;
  uint64_t blocks;
  uint64_t unused;
  uint32_t mode, pad2;
} mount_request;

/* The members add up to 64 bytes: 16 + 8 + 4 + 4 + 32. */
typedef struct {
  char mount_point[16];
  uint64_t blocks;
  uint32_t unused, status;
  uint8_t rest[32];
} mount_result;

typedef struct {
  int32_t user_id, pad;
  const char *title;
  const char *name;
} delete_request;

typedef struct {
  int32_t user_id, pad;
  const char *title;
  const char *pattern;
  uint32_t sort_key, sort_order;
} search_condition;

/* names points to rows of 32 bytes, so names[2] starts 64 bytes in. */
typedef struct {
  uint32_t hits, pad;
  char (*names)[32];
  uint32_t capacity, set;
  void *params;
  void *infos;
} search_result;

typedef struct {
  const void *data;
  uint64_t unused;
  uint64_t size;
} icon_record;

int sceSaveDataInitialize3(void *unused);
int sceSaveDataTerminate(void);
int sceSaveDataMount(const mount_request *request, mount_result *result);
int sceSaveDataUmount(const char *mount_point);
int sceSaveDataSetParam(const char *mount_point, uint32_t type, const void *buffer, uint64_t size);
int sceSaveDataSaveIcon(const char *mount_point, const icon_record *icon);
int sceSaveDataDirNameSearch(const search_condition *condition, search_result *result);
int sceSaveDataDelete(const delete_request *request);
int sceSaveDataSetupSaveDataMemory(int32_t user, uint64_t size, const void *param);
int sceSaveDataGetSaveDataMemory(int32_t user, void *buffer, uint64_t size, int64_t offset);
int sceSaveDataSetSaveDataMemory(int32_t user, const void *buffer, uint64_t size, int64_t offset);
