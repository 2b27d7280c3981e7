/* The script binding module "_IPY_SSLogicProcess": IPY_SSLogicProcess.SendPack for scripts,
   with the integer and double vectors and their iterator as companions. Byte strings (bytes)
   are passed as pointers to their own bytes, so data with zero bytes passes unchanged. */
%module IPY_SSLogicProcess

%begin %{
#define SWIG_PYTHON_STRICT_BYTE_CHAR
%}

%{
#include "status/ipy_sslogic_process.h"
%}

%include "std_vector.i"

namespace std {
%template(IntVector) vector<int>;
%template(DoubleVector) vector<double>;
}

/* The byte strings of SendPack keep their sizes, so that a length beyond its string is refused
   before any byte is read. A wrapped char * pointer has no known size and is taken as it is. */
%typemap(in, noblock = 1, fragment = "SWIG_AsCharPtrAndSize") char* head (int res, char* buf = 0, size_t size = 0, int alloc = 0),
                                                           char* body (int res, char* buf = 0, size_t size = 0, int alloc = 0) {
  res = SWIG_AsCharPtrAndSize($input, &buf, &size, &alloc);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(buf, $1_ltype);
}
%typemap(freearg, noblock = 1) char* head, char* body {
  if (alloc$argnum == SWIG_NEWOBJ) %delete_array(buf$argnum);
}
%typemap(check, noblock = 1) int headLength {
  if ($1 < 0 || (size2 != 0 && (size_t)$1 > size2 - 1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument 3 is larger than the bytes of argument 2");
  }
}
%typemap(check, noblock = 1) int bodyLength {
  if ($1 < 0 || (size4 != 0 && (size_t)$1 > size4 - 1)) {
    SWIG_exception_fail(SWIG_ValueError, "in method '" "$symname" "', argument 5 is larger than the bytes of argument 4");
  }
}

class IPY_SSLogicProcess {
public:
  bool SendPack(char* head, int headLength, char* body, int bodyLength);
};
