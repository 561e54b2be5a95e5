// Shows the query of the page it is loaded in, so that each page tells what
// the agent sent it.
function kvShowQuery(title) {
  var params = new URLSearchParams(window.location.search);
  var list = document.getElementById("params");
  var shown = 0;
  params.forEach(function (value, key) {
    var item = document.createElement("li");
    item.textContent = key + " = " + value;
    list.appendChild(item);
    shown++;
  });
  document.getElementById("summary").textContent =
    shown === 0 ? title + ": no status given" : title + ": " + shown + " value(s) received";
}
