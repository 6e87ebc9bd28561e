#version 450
// The plain program's vertex stage: position and colour from the vertex
// buffer, as the demo's vertex and fetch programs read them.
layout(location = 0) in vec4 position;
layout(location = 1) in vec4 colour;
layout(location = 0) out vec4 interpolated;
void main() {
    gl_Position = position;
    interpolated = colour;
}
