// The member flags of PyMemberDef under their names in every supported
// interpreter (3.12 gave them public names; 3.11 has them in structmember.h).
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030C0000
#define QZ_T_PYSSIZET Py_T_PYSSIZET
#define QZ_READONLY Py_READONLY
#define QZ_T_OBJECT_EX Py_T_OBJECT_EX
#else
#include <structmember.h>
#define QZ_T_PYSSIZET T_PYSSIZET
#define QZ_READONLY READONLY
#define QZ_T_OBJECT_EX T_OBJECT_EX
#endif
