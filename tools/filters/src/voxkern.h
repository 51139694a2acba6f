// The three computation functions of the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding.h"

namespace py = pybind11;

void average(py::array_t<float, 16> imInNumpy, OutputArray imOuNumpy, py::array_t<float, 16> stElNumpy);

void variance(py::array_t<float, 16> imInNumpy, OutputArray imOuNumpy, py::array_t<float, 16> stElNumpy);

void hessian(py::array_t<float, 16> hzzNumpy, py::array_t<float, 16> hzyNumpy, py::array_t<float, 16> hzxNumpy,
             py::array_t<float, 16> hyzNumpy, py::array_t<float, 16> hyyNumpy, py::array_t<float, 16> hyxNumpy,
             py::array_t<float, 16> hxzNumpy, py::array_t<float, 16> hxyNumpy, py::array_t<float, 16> hxxNumpy,
             OutputArray valANumpy, OutputArray valBNumpy, OutputArray valCNumpy, OutputArray valAzNumpy,
             OutputArray valAyNumpy, OutputArray valAxNumpy, OutputArray valBzNumpy, OutputArray valByNumpy,
             OutputArray valBxNumpy, OutputArray valCzNumpy, OutputArray valCyNumpy, OutputArray valCxNumpy);
