/*
 * Exports marked symbols while the framework builds; any other includer imports them.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(KELVARA_FRAMEWORK_BUILD)
#define KELVARA_EXPORT Q_DECL_EXPORT
#else
#define KELVARA_EXPORT Q_DECL_IMPORT
#endif
